#include "core/AppPaths.h"
#include "platform/SingleInstance.h"
#include "ui/common/TrelApplication.h"
#include "ui/main/Manager.h"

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

    ui::Manager manager(AppPaths::forRunningProcess());
    return manager.run();
}
