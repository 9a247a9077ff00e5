// The logon start entry's text, by the Desktop Entry rules: Exec= quoted when the path holds a
// reserved character (inside quotes ", `, $ and \ take a backslash), then every \ doubled as a
// string value.
#include "TestSupport.h"
#include "platform/Autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(AutostartEntry, WritingMakesTheMissingFoldersPrivately)
{
    test::TempDir dir;
    const std::string folder = dir.file("home/.config/autostart");
    ASSERT_TRUE(platform::writeAutostartEntry(folder, "/opt/trelgrid/bin/trelgridmanage"));
    EXPECT_EQ(test::readFile(folder + "/trelgridmanage.desktop"),
              platform::autostartEntryText("/opt/trelgrid/bin/trelgridmanage"));
    for (const auto& made : {dir.file("home"), dir.file("home/.config"), folder}) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }

    // A file where a folder should be: refused.
    test::writeFile(dir.file("blocked"), "");
    EXPECT_FALSE(platform::writeAutostartEntry(dir.file("blocked/autostart"), "/x"));
}
