// The logon start entry's text, by the Desktop Entry rules: Exec= quoted when the path holds a
// reserved character (inside quotes ", `, $ and \ take a backslash), then every \ doubled as a
// string value.
#include "platform/Autostart.h"

#include <gtest/gtest.h>

using namespace trel;

TEST(AutostartEntry, TextCarriesNameExecIconAndEnabledFlag)
{
    const struct
    {
        const char* path;
        const char* exec;
    } rows[] = {
        {"/opt/trelgrid/bin/trelgridmanage", "/opt/trelgrid/bin/trelgridmanage"},
        {"/home/a b/bin/trelgridmanage", "\"/home/a b/bin/trelgridmanage\""},
        {"/srv/$x/bin/trelgridmanage", "\"/srv/\\\\$x/bin/trelgridmanage\""},
        {"/srv/q\"t/bin/trelgridmanage", "\"/srv/q\\\\\"t/bin/trelgridmanage\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::autostartEntryText(row.path),
                  std::string("[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=岚拓网格服务器\n"
                              "Exec=")
                      + row.exec
                      + "\nIcon=trelgridmanage\n"
                        "X-GNOME-Autostart-enabled=true\n");
    }
}
