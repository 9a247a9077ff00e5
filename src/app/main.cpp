#include "core/AppPaths.h"
#include "core/RootStrictCheck.h"
#include "platform/Executable.h"
#include "platform/SignalPipe.h"
#include "platform/SingleInstance.h"
#include "ui/common/RefusalBox.h"
#include "ui/common/TrelApplication.h"
#include "ui/main/Manager.h"

#include <cstdio>

using namespace trel;

int main(int argc, char** argv)
{
    // As root, nothing that another user could have changed is run, loaded or written through.
    // Checked before anything is written and before Qt loads a single plugin.
    if (const std::string refusal = rootRefusalForManager(AppPaths::forRunningProcess()); !refusal.empty()) {
        // From here the close message ends the refusal (with its status), not the process.
        platform::SignalPipe::install();
        std::fprintf(stderr, "trelgridmanage: %s\n", refusal.c_str());
        if (!platform::environmentValue("DISPLAY").empty() || !platform::environmentValue("WAYLAND_DISPLAY").empty()) {
            ui::showRefusalBox(argc, argv, refusal, RootRefusedExitStatus);
        }
        return RootRefusedExitStatus;
    }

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
