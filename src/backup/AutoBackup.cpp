/*
 * Runs the scheduled backup as a small state machine driven by two Qt timers. The minute timer
 * calls check, which asks the schedule for a due time and begins a run when the host allows it.
 * begin locks a file in the backup folder, holds and stops the server, and pollServer then waits
 * every 100 ms until no server process is left or the stop limit passes. startJob hands one or two
 * steps to a BackupJob, whose finished signal reaches jobFinished, which prunes old archives by
 * kind. Every failed or completed run ends in finish, which releases the lock, records and reports
 * the outcome, and restarts a server that ran before.
 */
#include "backup/AutoBackup.h"

#include "backup/BackupSteps.h"
#include "core/TSetupIni.h"
#include "platform/Executable.h"
#include "platform/FileLock.h"
#include "platform/SafeFs.h"

#include <QTimer>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace trel::backup {

namespace {

constexpr int MinuteMs = 60 * 1000;
constexpr int ServerPollMs = 100;
// finish strips this prefix by its byte length, so only the reason after it is recorded as the
// failure text.
constexpr const char* Succeeded = "自动备份完成：";
constexpr const char* Failed = "自动备份失败：";

// Puts the separator only between parts: {"a","b"} with "、" gives "a、b", and an empty list gives
// an empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

} // namespace

// Picks the unit by binary thresholds: 1536 bytes gives "1.5KB", 2,000,000 bytes gives "1.9MB",
// and from 1024³ bytes on the value is shown in GB with two decimals.
std::string sizeText(uint64_t bytes)
{
    char text[40];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu字节", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1fKB", double(bytes) / 1024);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1fMB", double(bytes) / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2fGB", double(bytes) / (1024.0 * 1024 * 1024));
    }
    return text;
}

AutoBackup::AutoBackup(const AppPaths& paths, AutoBackupHost host, QObject* parent)
    : QObject(parent)
    , m_paths(paths)
    , m_host(std::move(host))
{
    // Both timers are children of this object, so they end with it; neither runs until start or
    // begin starts it.
    m_minuteTimer = new QTimer(this);
    m_minuteTimer->setInterval(MinuteMs);
    connect(m_minuteTimer, &QTimer::timeout, this, &AutoBackup::check);
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(ServerPollMs);
    connect(m_pollTimer, &QTimer::timeout, this, &AutoBackup::pollServer);
}

// The job's own end cancels it and waits for its worker; its steps remove their temporary files.
AutoBackup::~AutoBackup() = default;

// Looks once right away, so a run missed while no manager ran is made up without waiting for the
// first minute.
void AutoBackup::start()
{
    m_minuteTimer->start();
    check();
}

void AutoBackup::check()
{
    // While a run is in progress or the manager is ending, the schedule is not consulted at all,
    // so its remembered settings stay as they were.
    if (m_state != State::Idle || m_host.exitConfirmed()) {
        return;
    }
    // Settings are read from the ini at every look, so a change made in a dialog counts from the
    // next minute on.
    const AutoBackupRecord settings = AutoBackupRecord::read(TSetupIni(m_paths.iniFileName()));
    const std::optional<LocalMinute> due = m_schedule.dueNow(m_host.now(), settings);
    // An open backup or restore dialog works on the same files: the run waits until it is closed.
    if (!due || !m_host.mayRun()) {
        return;
    }
    // Marked handled before anything can fail, so this due time is never run twice, even when
    // begin fails or its outcome cannot be written.
    m_schedule.handled(*due);
    // Kept for the whole run: startJob and jobFinished use this Type and Keep even if the ini
    // changes meanwhile.
    m_settings = settings;
    begin(*due);
}

void AutoBackup::begin(const LocalMinute& due)
{
    m_folder = GetBackPath(m_paths);
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    // When no error code was set but the path is still no folder, the reason given is a file of
    // the same name.
    if (!fs::is_directory(m_folder, ec)) {
        finish(false,
               std::string(Failed) + "创建备份文件夹：无法创建备份文件夹" + m_folder + "（"
                   + (ec ? platform::systemErrorText(ec.value()) : "已有同名文件") + "）");
        return;
    }
    // Every member's manager reads the same schedule; the first to lock the folder runs it.
    m_lock = std::make_unique<platform::ExclusiveFileLock>(m_folder + "/" + LockFileName,
                                                           platform::newFileModeInPath(m_folder, 0660));
    // Another manager runs this due time: this one steps aside without calling finish, so nothing
    // is recorded, notified or changed about the server.
    if (m_lock->state() == platform::ExclusiveFileLock::State::HeldElsewhere) {
        m_lock.reset();
        m_host.log("自动备份跳过（计划时间" + formatMinute(due) + "）：另一个管理器正在备份到" + m_folder);
        return;
    }
    if (m_lock->state() != platform::ExclusiveFileLock::State::Held) {
        // The error text is taken before reset destroys the lock object that holds it.
        const std::string why = m_lock->error();
        m_lock.reset();
        finish(false, std::string(Failed) + "锁定备份文件夹：" + m_folder + "/" + LockFileName + "（" + why + "）");
        return;
    }
    m_host.log("自动备份开始（计划时间" + formatMinute(due) + "）：备份到" + m_folder);
    // Remembered before stopping, so finish restarts the server only when the launcher had it
    // running.
    m_restartAfter = m_host.serverRunning();
    m_state = State::WaitingForServer;
    // Held before the stop, so nothing starts the server again while the run waits for it to end
    // and while the job works.
    m_host.holdServer(true);
    if (m_restartAfter) {
        m_host.stopServer();
    }
    m_stopDeadline = std::chrono::steady_clock::now() + m_stopLimit;
    // The first poll runs at once: if no server was running the job starts without waiting a timer
    // interval.
    pollServer();
}

void AutoBackup::pollServer()
{
    if (m_state != State::WaitingForServer) {
        m_pollTimer->stop();
        return;
    }
    if (m_host.exitConfirmed()) {
        // Nothing was archived and nothing is recorded: the next manager makes the run up.
        m_pollTimer->stop();
        m_lock.reset();
        m_state = State::Idle;
        m_host.holdServer(false);
        m_host.log("自动备份未进行：管理器正在退出");
        return;
    }
    if (m_host.serverGone()) {
        m_pollTimer->stop();
        startJob();
        return;
    }
    if (std::chrono::steady_clock::now() >= m_stopDeadline) {
        m_pollTimer->stop();
        // Rounds the limit up to whole seconds: 1500 ms is reported as 2.
        const auto seconds = (m_stopLimit.count() + 999) / 1000;
        finish(false,
               std::string(Failed) + "停止服务器：仍有trelnode进程在运行（等待" + std::to_string(seconds)
                   + "秒后仍未结束）。为避免备份正在写入的数据，本次未备份");
        return;
    }
    // pollServer is called both from begin and by the timer; the timer is started once here and
    // then keeps firing until one of the branches above stops it.
    if (!m_pollTimer->isActive()) {
        m_pollTimer->start();
    }
}

void AutoBackup::startJob()
{
    // One stamp for both steps, so the database and files archives of one run carry the same time.
    const std::string stamp = m_host.timeStamp();
    std::vector<JobStep> steps;
    // Type Files leaves out the database step, Type Database the files step; any other type runs
    // both, database first.
    if (m_settings.Type != AutoBackupType::Files) {
        steps.push_back(databaseBackupStep(m_paths, m_folder, stamp, false));
    }
    if (m_settings.Type != AutoBackupType::Database) {
        steps.push_back(filesBackupStep(m_paths, m_folder, stamp, false));
    }
    // The steps are moved into the job, so their names are copied first; jobFinished matches them
    // to results by index.
    m_stepNames.clear();
    for (const auto& step : steps) {
        m_stepNames.push_back(step.name);
    }
    // The previous run's job, kept since its own signal, is destroyed here, before a new one
    // replaces it.
    m_finishedJob.reset();
    m_job = std::make_unique<BackupJob>(std::move(steps));
    connect(m_job.get(), &BackupJob::finished, this, &AutoBackup::jobFinished);
    m_state = State::Running;
    m_job->start();
}

void AutoBackup::jobFinished(const JobResult& result)
{
    // The job sent the signal being handled: it is kept until the next run.
    m_finishedJob = std::move(m_job);
    std::vector<std::string> written;
    std::vector<std::string> failures;
    for (size_t i = 0; i < result.steps.size(); ++i) {
        const StepResult& step = result.steps[i];
        // A result without a matching name gets an empty one rather than reading past the list.
        const std::string name = i < m_stepNames.size() ? m_stepNames[i] : std::string();
        if (step.status == StepStatus::Skipped) {
            failures.push_back(name + "：同名备份文件已存在，未覆盖：" + step.archive);
            continue;
        }
        if (step.status != StepStatus::Done) {
            failures.push_back(name + "：" + step.error);
            continue;
        }
        const std::string file = fs::path(step.archive).filename().string();
        std::error_code ec;
        const auto size = fs::file_size(step.archive, ec);
        // An archive whose size cannot be read is listed as 0 bytes rather than failing the run.
        written.push_back(file + "（" + sizeText(ec ? 0 : size) + "）");
        // An archive that had to leave files out is no full backup: it is kept, and reported.
        if (!step.leftOut.empty()) {
            failures.push_back(name + "：" + leftOutText(step.leftOut));
            continue;
        }
        // Only a verified archive of a kind lets older ones of that kind go.
        const std::string prefix = file.substr(0, file.size() - 16);
        const RetentionResult kept = applyRetention(m_folder, prefix, m_settings.Keep, file);
        if (!kept.deleted.empty()) {
            m_host.log("自动备份删除旧备份（保留" + std::to_string(m_settings.Keep) + "份）："
                       + joined(kept.deleted, "、"));
        }
        if (!kept.refused.empty()) {
            m_host.log("自动备份无法删除旧备份，已跳过：" + joined(kept.refused, "、"));
        }
    }
    // A cancelled job without any other failure is still reported as a failed run.
    if (result.cancelled && failures.empty()) {
        failures.push_back("备份已取消");
    }
    // A run that wrote no archive counts as failed even when no failure was listed.
    if (failures.empty() && !written.empty()) {
        finish(true, Succeeded + joined(written, "，"));
    } else {
        finish(false, Failed + joined(failures, "；"));
    }
}

void AutoBackup::finish(bool succeeded, const std::string& line)
{
    m_lock.reset();
    // Only begin's switch to WaitingForServer holds the server; a failure before it (folder or
    // lock) leaves held false, so the server is neither released nor restarted.
    const bool held = m_state != State::Idle;
    m_state = State::Idle;
    try {
        TSetupIni ini(m_paths.iniFileName());
        // Success records an empty reason; a failure records the line without its Failed prefix,
        // with the finishing minute.
        AutoBackupRecord::writeOutcome(
            ini, formatMinute(m_host.now()), succeeded ? std::string() : line.substr(std::string(Failed).size()));
    } catch (const std::exception& e) {
        m_host.log(std::string("无法记录自动备份的结果：") + e.what());
    }
    m_host.log(line);
    m_host.notify(succeeded ? "自动备份完成" : "自动备份失败", line);
    if (held) {
        m_host.holdServer(false);
        // Started again only when it ran before; the launcher declines when someone started it
        // meanwhile or the manager is ending.
        if (m_restartAfter && !m_host.exitConfirmed()) {
            m_host.restartServer();
        }
    }
    // Emitted last, after the state is Idle again, so a handler may call check or running and see
    // the run as over.
    emit runFinished(succeeded, QString::fromStdString(line));
}

} // namespace trel::backup
