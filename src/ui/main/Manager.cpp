/*
 * Builds the application around the main window and runs it. The constructor opens the server log,
 * creates the process, first-start and notification services, and wires them into MainWindowDeps
 * callbacks that log server events and open each settings dialog modally. After the window exists,
 * it creates the unattended scheduler and turns signals arriving on the signal pipe into window
 * calls. run carries out the window's start sequence and enters the event loop only if no exit has
 * already finished. The destructor removes the scheduler before the window.
 */
#include "ui/main/Manager.h"

#include "platform/Browser.h"
#include "platform/ServerLog.h"
#include "platform/SignalPipe.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"
#include "server/ServerEvents.h"
#include "server/ServerLauncher.h"
#include "ui/about/Utrelabout.h"
#include "ui/backup/UAutoBackup.h"
#include "ui/backup/UDataBack.h"
#include "ui/backup/UDataRecovery.h"
#include "ui/common/MessageBoxes.h"
#include "ui/config/FrmDbPWSetting.h"
#include "ui/config/USetUp.h"
#include "ui/main/DesktopNotifier.h"
#include "ui/main/Unattended.h"
#include "ui/main/umain.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <iostream>

namespace trel::ui {

Manager::Manager(const AppPaths& paths)
    : m_log(std::make_unique<platform::ServerLog>(paths.serverLogFolder + "/" + platform::serverLogFileName))
    , m_processes(std::make_unique<server::SystemProcesses>())
    , m_firstStart(std::make_unique<server::SystemFirstStart>())
    , m_notifier(std::make_unique<DesktopNotifier>(QStringLiteral("岚拓网格服务器")))
{
    // A log that cannot be opened does not stop startup; the user is told on standard error.
    if (!m_log->openError().empty()) {
        std::cerr << "trelgridmanage: 无法写入服务器日志（" << m_log->openError() << "），服务器的输出将被丢弃。\n";
    }
    // Launched servers write their output to the log's descriptor.
    m_processes->setOutputFd(m_log->outputFd());

    MainWindowDeps deps;
    deps.paths = paths;
    deps.processes = m_processes.get();
    deps.firstStart = m_firstStart.get();
    deps.openBrowser = [](const std::string& url) { platform::openUrl(url); };
    deps.exitPending = [] { return platform::SignalPipe::terminationRequested(); };
    // Every event is written to the log, but only events for which noticeFor returns a notice also
    // reach the desktop.
    deps.serverEvent = [log = m_log.get(), notifier = m_notifier.get()](const server::ServerEvent& event) {
        log->event(server::logLine(event));
        if (const auto notice = server::noticeFor(event)) {
            notifier->notify(QString::fromStdString(notice->summary), QString::fromStdString(notice->body));
        }
    };
    // Each dialog lives on the stack with the main window as parent and runs modally until it
    // closes.
    deps.openSetUp = [](TFrmMain& owner) {
        TFrmSetUp dialog(owner.deps().paths, &owner);
        dialog.exec();
    };
    deps.openDbSetting = [](TFrmMain& owner) {
        TFrm_DbPWSetting dialog(owner.deps().paths, &owner);
        dialog.exec();
    };
    // A scheduled backup works on the same files: the dialogs wait until it is done.
    auto scheduledRunGoing = [this] {
        // m_unattended is created after the window, so this check also covers the time before it
        // exists.
        if (m_unattended && m_unattended->backupRunning()) {
            MessageBoxes::information(QStringLiteral("正在进行自动备份，请稍后再试。"));
            return true;
        }
        return false;
    };
    deps.openDataBack = [notifier = m_notifier.get(), scheduledRunGoing](TFrmMain& owner) {
        if (scheduledRunGoing()) {
            return;
        }
        // Backup and restore results are also sent as desktop notices.
        TFrmDataBack dialog(owner.deps().paths, owner.launcher(), &owner);
        noticeOfResults(dialog, *notifier);
        dialog.exec();
    };
    deps.openDataRecovery = [notifier = m_notifier.get(), scheduledRunGoing](TFrmMain& owner) {
        if (scheduledRunGoing()) {
            return;
        }
        TFrmDataRecovery dialog(owner.deps().paths, owner.launcher(), &owner);
        noticeOfResults(dialog, *notifier);
        dialog.exec();
    };
    deps.openAutoBackup = [](TFrmMain& owner) {
        TFrmAutoBackup dialog(owner.deps().paths, &owner);
        dialog.exec();
    };
    deps.openAbout = [](TFrmMain& owner) {
        TFrmtrelabout dialog(&owner);
        dialog.exec();
    };
    m_window = std::make_unique<TFrmMain>(std::move(deps));
    // Confirming exit in the window ends the event loop that run entered.
    QObject::connect(m_window.get(), &TFrmMain::exitConfirmed, qApp, &QCoreApplication::quit);
    // Unattended holds references to the window, log and notifier, so it is created last.
    m_unattended = std::make_unique<Unattended>(*m_window, *m_log, *m_notifier);

    // SIGTERM / SIGINT are the close message; SIGCHLD tells that a launched server ended.
    const int signalFd = platform::SignalPipe::install();
    // A negative descriptor means no pipe, and signals are then not watched through the event
    // loop.
    if (signalFd >= 0) {
        auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, m_window.get());
        TFrmMain* window = m_window.get();
        QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
            // One drain collects every pending signal; a child that ended is handled before an
            // exit request.
            const auto pending = platform::SignalPipe::drain();
            if (pending.child) {
                window->childEnded();
            }
            if (pending.terminate) {
                window->requestExit();
            }
        });
    }
}

Manager::~Manager()
{
    // Removed first because it refers to the window, log and notifier.
    m_unattended.reset();
    m_window.reset(); // stops a server still running before the process table goes
}

int Manager::run()
{
    // The start sequence may complete an exit by itself; exitDone covers that case below.
    m_window->FormCreate();
    // A close message that came in while the start sequence waited must still be obeyed: the
    // loop below would not see it.
    if (platform::SignalPipe::terminationRequested() && !m_window->exitDone()) {
        m_window->requestExit();
    }
    // An exit already done returns without showing the window or starting the scheduler.
    if (m_window->exitDone()) {
        return 0;
    }
    // The window starts minimized; the scheduler starts only after the window is shown.
    m_window->showMinimized();
    m_unattended->start();
    // Returns when exitConfirmed triggers quit.
    QCoreApplication::exec();
    return 0;
}

} // namespace trel::ui
