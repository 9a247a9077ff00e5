#pragma once

#include "server/HangWatch.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QThread;

namespace trel::platform {
class ServerLog;
}

namespace trel::backup {
class AutoBackup;
struct AutoBackupHost;
} // namespace trel::backup

namespace trel::server {
class ServerLauncher;
}

namespace trel::ui {

class TFrmMain;
class DesktopNotifier;

// What a scheduled backup is given of the launcher: the server is stopped without the launcher
// leaving its state (the watchdog's and the first start's), held while the files are archived,
// and started again as the watchdog starts it (no browser). `exitDone`: the exit was confirmed.
// The log and the notices are left to the caller.
backup::AutoBackupHost launcherHost(server::ServerLauncher& launcher, std::function<bool()> exitDone);

// The manager's care while nobody watches: the scheduled backup, and the check that the running
// server still answers. Their results go to the server log and the desktop notices; a failed
// scheduled backup is also shown each time the main window is opened, until a run succeeds.
class Unattended : public QObject
{
    Q_OBJECT
public:
    Unattended(TFrmMain& window, platform::ServerLog& log, const DesktopNotifier& notifier);
    // Waits for a check still under way (at most its answer limit).
    ~Unattended() override;

    // The first look at the schedule (a run missed while no manager ran), then the minute looks
    // and the server checks.
    void start();
    // A scheduled backup is running: the backup and restore dialogs must wait.
    bool backupRunning() const;
    backup::AutoBackup& autoBackup() { return *m_autoBackup; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Each watchdog tick: one GET / to the server, answered on a worker thread.
    void checkServer();
    void serverChecked(int pid, bool answered, std::chrono::steady_clock::time_point sentAt);
    bool serverCheckable() const;
    void showLastFailure();
    void report(const std::string& line, const std::string& summary, const std::string& body, bool notice);

    TFrmMain& m_window;
    platform::ServerLog& m_log;
    const DesktopNotifier& m_notifier;
    backup::AutoBackup* m_autoBackup = nullptr;
    std::unique_ptr<QThread> m_check;
    server::HangWatch m_hangWatch;
    bool m_windowOpen = false;
};

} // namespace trel::ui
