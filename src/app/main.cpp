#include "platform/Browser.h"
#include "platform/Executable.h"
#include "platform/SignalPipe.h"
#include "platform/SingleInstance.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"
#include "ui/about/Utrelabout.h"
#include "ui/backup/UDataBack.h"
#include "ui/backup/UDataRecovery.h"
#include "ui/common/TrelApplication.h"
#include "ui/config/FrmDbPWSetting.h"
#include "ui/config/USetUp.h"
#include "ui/main/umain.h"

#include <QSocketNotifier>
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

    server::SystemProcesses processes;
    server::SystemFirstStart firstStart;

    ui::MainWindowDeps deps;
    deps.paths = AppPaths::forRunningProcess();
    // The server finds its data folder through ALLUSERSPROFILE: give it the root chosen here.
    if (!deps.paths.dataRoot.empty() && !platform::setEnvironmentValue("ALLUSERSPROFILE", deps.paths.dataRoot)) {
        std::fprintf(stderr, "trelgridmanage: ALLUSERSPROFILE could not be set to %s\n", deps.paths.dataRoot.c_str());
    }
    deps.processes = &processes;
    deps.firstStart = &firstStart;
    deps.openBrowser = [](const std::string& url) { platform::openUrl(url); };
    deps.openSetUp = [](ui::TFrmMain& owner) {
        ui::TFrmSetUp dialog(owner.deps().paths, &owner);
        dialog.exec();
    };
    deps.openDbSetting = [](ui::TFrmMain& owner) {
        ui::TFrm_DbPWSetting dialog(owner.deps().paths, &owner);
        dialog.exec();
    };
    deps.openDataBack = [](ui::TFrmMain& owner) {
        ui::TFrmDataBack dialog(owner.deps().paths, owner, &owner);
        dialog.exec();
    };
    deps.openDataRecovery = [](ui::TFrmMain& owner) {
        ui::TFrmDataRecovery dialog(owner.deps().paths, owner, &owner);
        dialog.exec();
    };
    deps.openAbout = [](ui::TFrmMain&) {
        ui::TFrmtrelabout dialog(nullptr);
        dialog.exec();
    };

    ui::TFrmMain mainWindow(deps);
    QObject::connect(&mainWindow, &ui::TFrmMain::exitConfirmed, &app, &QCoreApplication::quit);

    // SIGTERM / SIGINT are the close message; SIGCHLD tells that a launched server ended.
    const int signalFd = platform::SignalPipe::install();
    if (signalFd >= 0) {
        auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow, [&mainWindow] {
            const auto pending = platform::SignalPipe::drain();
            if (pending.child) {
                mainWindow.childEnded();
            }
            if (pending.terminate) {
                mainWindow.requestExit();
            }
        });
    }

    mainWindow.FormCreate();
    mainWindow.showMinimized();
    return app.exec();
}
