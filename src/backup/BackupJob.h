#pragma once

#include "backup/BackupSteps.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QThread;

namespace trel::backup {

// How long a backup or restore waits, after stopping the server, for every trelnode process to be
// gone before it gives up without touching the files.
inline constexpr std::chrono::milliseconds serverGoneLimit {10000};

// One step of a job. `run` does the work on the job's thread and reports through the progress
// function it is given; a cancel takes effect there.
struct JobStep
{
    std::string name; // for messages: "数据库备份"
    std::string title; // shown while the step runs: "正在备份数据库……"
    std::function<StepResult(const ProgressFn&)> run;
    bool endsJobOnFailure = false; // a failure leaves the later steps undone
};

// What a job did: one result per step that ran, in order.
struct JobResult
{
    std::vector<StepResult> steps;
    bool cancelled = false; // a step was abandoned, or steps were left undone, because of a cancel
};

// Thrown out of the progress callback once the job is cancelled; the steps treat it as any
// failure: they abandon their work, remove their temporary files and write nothing under a real
// name.
class JobCancelled : public std::runtime_error
{
public:
    JobCancelled();
};

// The backup folder, made with its parents.
JobStep makeFolderStep(const std::string& folder);
// The database step and the files step of a backup into `folder`, their archives named with
// `stamp`; an archive of that name that exists already is replaced only when `replace` says so.
JobStep databaseBackupStep(const AppPaths& paths, const std::string& folder, const std::string& stamp, bool replace);
JobStep filesBackupStep(const AppPaths& paths, const std::string& folder, const std::string& stamp, bool replace);
// A whole archive extracted into `target`.
JobStep restoreStep(const std::string& archive, const RestoreTarget& target, const std::string& title);

// Runs backup or restore steps one after another on a worker thread. Progress and each step's
// result arrive as queued signals on the thread that owns the job; finished() comes last, once
// the worker has ended.
class BackupJob : public QObject
{
    Q_OBJECT
public:
    explicit BackupJob(std::vector<JobStep> steps, QObject* parent = nullptr);
    // Cancels a job still running and waits until its worker has ended.
    ~BackupJob() override;
    BackupJob(const BackupJob&) = delete;
    BackupJob& operator=(const BackupJob&) = delete;

    void start();
    // Asks the job to stop at its next safe point. Returns at once; any thread.
    void cancel();
    bool cancelRequested() const { return m_cancel.load(); }
    // Waits, at most `limit`, until the worker has ended. True when it has (or never started).
    bool wait(std::chrono::milliseconds limit);
    bool isRunning() const;
    // What the job did; complete once finished() was emitted.
    const JobResult& result() const { return m_result; }

signals:
    void stepStarted(int step, const QString& title);
    void progressed(int step, const trel::backup::Progress& progress);
    void stepFinished(int step, const trel::backup::StepResult& result);
    void finished(const trel::backup::JobResult& result);

private:
    void runSteps(); // on the worker thread

    std::vector<JobStep> m_steps;
    JobResult m_result;
    std::atomic<bool> m_cancel {false};
    std::unique_ptr<QThread> m_thread;
};

} // namespace trel::backup

Q_DECLARE_METATYPE(trel::backup::Progress)
Q_DECLARE_METATYPE(trel::backup::StepResult)
Q_DECLARE_METATYPE(trel::backup::JobResult)
