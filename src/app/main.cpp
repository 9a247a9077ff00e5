#include "core/AppPaths.h"
#include "platform/Executable.h"
#include "platform/SingleInstance.h"
#include "ui/common/TrelApplication.h"
#include "ui/main/Manager.h"

#include <cstdio>

using namespace trel;

int main(int argc, char** argv)
{
    // One manager per user session; a second start ends at once, silently.
    const platform::SingleInstanceLock instanceLock;
    if (instanceLock.state() == platform::SingleInstanceLock::State::HeldElsewhere) {
        return 0;
    }

    ui::TrelApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    AppPaths paths = AppPaths::forRunningProcess();
    // The server finds its data folder through ALLUSERSPROFILE: give it the root chosen here.
    if (!paths.dataRoot.empty() && !platform::setEnvironmentValue("ALLUSERSPROFILE", paths.dataRoot)) {
        std::fprintf(stderr, "trelgridmanage: 无法把环境变量ALLUSERSPROFILE设为%s\n", paths.dataRoot.c_str());
    }
    ui::Manager manager(paths);
    return manager.run();
}
