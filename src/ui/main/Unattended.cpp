#include "ui/main/Unattended.h"

#include "backup/AutoBackup.h"
#include "backup/BackupSteps.h"
#include "core/AutoBackupSettings.h"
#include "core/TSetupIni.h"
#include "platform/Network.h"
#include "platform/ServerLog.h"
#include "server/ServerLauncher.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/DesktopNotifier.h"
#include "ui/main/umain.h"

#include <QApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

namespace trel::ui {

namespace {

// The backup and restore dialogs work on the files a scheduled run archives.
bool dataDialogOpen()
{
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        const QString name = widget->objectName();
        if (widget->isVisible()
            && (name == QLatin1String("TFrmDataBack") || name == QLatin1String("TFrmDataRecovery"))) {
            return true;
        }
    }
    return false;
}

} // namespace

backup::AutoBackupHost launcherHost(server::ServerLauncher& launcher, std::function<bool()> exitDone)
{
    backup::AutoBackupHost host;
    host.now = &backup::localMinuteNow;
    host.mayRun = [] { return !dataDialogOpen(); };
    host.exitConfirmed = [&launcher, exitDone = std::move(exitDone)] { return launcher.isShutDown() || exitDone(); };
    host.serverRunning = [&launcher] { return launcher.runningAndSettled(); };
    host.stopServer = [&launcher] { launcher.endServerForRelaunch(); };
    host.serverGone = [&launcher] {
        return launcher.waitForServerGone(std::chrono::milliseconds(0)) && !launcher.anyServerProcess();
    };
    host.holdServer = [&launcher](bool held) { launcher.holdStopped(held); };
    host.restartServer = [&launcher] { launcher.resumeAfterHold(); };
    host.timeStamp = &backup::currentTimeStamp;
    return host;
}

Unattended::Unattended(TFrmMain& window, platform::ServerLog& log, const DesktopNotifier& notifier)
    : m_window(window)
    , m_log(log)
    , m_notifier(notifier)
{
    backup::AutoBackupHost host = launcherHost(window.launcher(), [&window] { return window.exitDone(); });
    host.log = [this](const std::string& line) { m_log.event(line); };
    host.notify = [this](const std::string& summary, const std::string& body) {
        m_notifier.notify(QString::fromStdString(summary), QString::fromStdString(body));
    };
    m_autoBackup = new backup::AutoBackup(window.deps().paths, std::move(host), this);

    window.installEventFilter(this);
}

Unattended::~Unattended()
{
    m_window.removeEventFilter(this);
    if (m_check) {
        m_check->wait();
    }
}

void Unattended::start()
{
    m_autoBackup->start();
    // The server is checked at the watchdog's own ticks.
    connect(&m_window, &TFrmMain::watchdogTicked, this, &Unattended::checkServer);
    connect(&m_window, &TFrmMain::watchdogStopped, this, [this] { m_hangWatch.notChecked(); });
}

bool Unattended::backupRunning() const
{
    return m_autoBackup->running();
}

// Checked only while the launcher looks after a running server of its own: started, its first
// start over, not stopped, not held for a backup, the manager not ending.
bool Unattended::serverCheckable() const
{
    const server::ServerLauncher& launcher = m_window.launcher();
    return launcher.runningAndSettled() && launcher.exehandle() != 0 && !m_autoBackup->running();
}

void Unattended::checkServer()
{
    if (!serverCheckable()) {
        m_hangWatch.notChecked();
        return;
    }
    if (m_check && m_check->isRunning()) {
        return; // the last check has not come back yet
    }
    const int pid = m_window.launcher().exehandle();
    const int port = m_window.launcher().info().webport;
    const auto sentAt = std::chrono::steady_clock::now();
    const int limit = int(std::chrono::duration_cast<std::chrono::milliseconds>(server::answerLimit).count());
    m_check.reset(QThread::create([this, pid, port, sentAt, limit] {
        const bool answered = platform::httpAnswers(port, limit);
        QMetaObject::invokeMethod(
            this, [this, pid, answered, sentAt] { serverChecked(pid, answered, sentAt); }, Qt::QueuedConnection);
    }));
    m_check->start();
}

void Unattended::serverChecked(int pid, bool answered, std::chrono::steady_clock::time_point sentAt)
{
    // The server stopped or changed while the check was under way: its answer tells nothing.
    if (!serverCheckable() || m_window.launcher().exehandle() != pid) {
        return;
    }
    // The option matters only to a failed check: a server that answers costs no read of the file.
    const bool restartWanted = !answered && restartUnresponsive(TSetupIni(m_window.deps().paths.iniFileName()));
    const auto outcome = m_hangWatch.checked(pid, answered, sentAt, restartWanted);
    if (!outcome) {
        return;
    }
    report(server::hangLogLine(*outcome),
           server::hangNoticeSummary(*outcome),
           server::hangNoticeBody(*outcome),
           !outcome->again);
    if (outcome->restart) {
        // The watchdog starts a new server once this one's group has ended.
        m_window.launcher().endServerForRelaunch();
    }
}

void Unattended::report(const std::string& line, const std::string& summary, const std::string& body, bool notice)
{
    m_log.event(line);
    if (notice) {
        m_notifier.notify(QString::fromStdString(summary), QString::fromStdString(body));
    }
}

// Each opening of the main window (shown, not minimized) shows a failed scheduled backup once.
bool Unattended::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (watched == &m_window && (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange)) {
        const bool open = m_window.isVisible() && !m_window.isMinimized();
        if (open && !m_windowOpen) {
            QTimer::singleShot(0, this, &Unattended::showLastFailure);
        }
        m_windowOpen = open;
    }
    return QObject::eventFilter(watched, event);
}

void Unattended::showLastFailure()
{
    if (m_window.launcher().isShutDown()) {
        return;
    }
    const AutoBackupRecord record = AutoBackupRecord::read(TSetupIni(m_window.deps().paths.iniFileName()));
    if (!record.LastError.empty()) {
        MessageBoxes::information(QStringLiteral("自动备份失败：") + QString::fromStdString(record.LastError));
    }
}

} // namespace trel::ui
