#pragma once

#include "backup/AutoBackupSchedule.h"
#include "backup/BackupJob.h"
#include "core/AppPaths.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace trel::platform {
class ExclusiveFileLock;
}

namespace trel::backup {

// What a scheduled backup needs of the manager around it. Every member must be set.
struct AutoBackupHost
{
    std::function<LocalMinute()> now; // the local wall clock
    // False while a backup or restore dialog is open: the run waits for it.
    std::function<bool()> mayRun;
    std::function<bool()> exitConfirmed; // the manager is ending: nothing runs or starts any more
    // The launcher looks after a running server (it was started and not stopped since).
    std::function<bool()> serverRunning;
    // Ends the launched server's process group, leaving the launcher's state as it is.
    std::function<void()> stopServer;
    // No process with the server's name is left, whoever started it.
    std::function<bool()> serverGone;
    std::function<void(bool)> holdServer; // while held nothing starts the server
    std::function<void()> restartServer; // as the watchdog would
    std::function<void(const std::string&)> log; // a line of the server log
    std::function<void(const std::string& summary, const std::string& body)> notify;
    std::function<std::string()> timeStamp; // of the archives' names
};

// The scheduled backup: looks at the wall clock every minute and, when a run is due, does what
// the backup dialog does (the same job, archives, checks and syncing, with the server stopped
// and gone meanwhile) without a window, then deletes archives beyond the number kept. One run
// per installation at a time: an flock on a file in the backup folder, held for the whole run.
class AutoBackup : public QObject
{
    Q_OBJECT
public:
    inline static const char* LockFileName = ".trel-autobackup.lock";

    AutoBackup(const AppPaths& paths, AutoBackupHost host, QObject* parent = nullptr);
    // A run still going is abandoned (its job cancelled, no temporary file left behind).
    ~AutoBackup() override;

    // Looks now and then every minute.
    void start();
    // One look at the clock: starts a run when one is due and nothing stands in its way.
    void check();
    bool running() const { return m_state != State::Idle; }
    // How long the stopped server gets to end before the run is given up.
    void setServerStopLimit(std::chrono::milliseconds limit) { m_stopLimit = limit; }

signals:
    // A run ended: its result line ("自动备份完成：…" or "自动备份失败：…"; empty when skipped).
    void runFinished(bool succeeded, const QString& result);

private:
    enum class State { Idle, WaitingForServer, Running };
    void begin(const LocalMinute& due);
    void pollServer();
    void startJob();
    void jobFinished(const JobResult& result);
    void finish(bool succeeded, const std::string& line);

    AppPaths m_paths;
    AutoBackupHost m_host;
    AutoBackupSchedule m_schedule;
    State m_state = State::Idle;
    QTimer* m_minuteTimer = nullptr;
    QTimer* m_pollTimer = nullptr;
    std::chrono::milliseconds m_stopLimit = serverGoneLimit;
    std::chrono::steady_clock::time_point m_stopDeadline;

    // Of the run in progress.
    AutoBackupRecord m_settings;
    std::string m_folder;
    bool m_restartAfter = false;
    std::unique_ptr<platform::ExclusiveFileLock> m_lock;
    std::vector<std::string> m_stepNames;
    std::unique_ptr<BackupJob> m_job;
    std::unique_ptr<BackupJob> m_finishedJob;
};

// "1.5MB", "320KB", "12字节".
std::string sizeText(uint64_t bytes);

} // namespace trel::backup
