/*
 * Builds backup and restore steps and runs them in order on one worker thread, reporting each
 * step's start, progress and result through signals. Cancelling sets a flag the worker checks
 * before each step and at every progress report, where it throws JobCancelled to unwind the
 * running step. When the thread ends, the collected JobResult is delivered once through finished
 * on the job's own thread.
 */
#include "backup/BackupJob.h"
#include "platform/Executable.h"

#include <QDeadlineTimer>
#include <QThread>

#include <filesystem>

namespace fs = std::filesystem;

namespace trel::backup {

JobCancelled::JobCancelled()
    : std::runtime_error("已取消")
{
}

JobStep makeFolderStep(const std::string& folder)
{
    JobStep step;
    step.name = "创建备份文件夹";
    step.title = "正在创建备份文件夹……";
    // A missing backup folder makes every later step pointless, so its failure stops the job.
    step.endsJobOnFailure = true;
    step.run = [folder](const ProgressFn&) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder, ec)) {
            return StepResult {StepStatus::Failed,
                               {},
                               "无法创建备份文件夹：" + folder + "（"
                                   + (ec ? platform::systemErrorText(ec.value()) : "已有同名文件") + "）",
                               {}};
        }
        return StepResult {StepStatus::Done, {}, {}, {}};
    };
    return step;
}

namespace {

using BackupStepFn
    = StepResult (*)(const AppPaths&, const std::string&, const std::string&, const ConfirmReplace&, const ProgressFn&);

JobStep backupStep(BackupStepFn fn,
                   std::string name,
                   std::string title,
                   const AppPaths& paths,
                   const std::string& folder,
                   const std::string& stamp,
                   bool replace)
{
    JobStep step;
    step.name = std::move(name);
    step.title = std::move(title);
    // Captures paths, folder and stamp by value so the step outlives the caller's variables; the
    // confirm callback answers every same-name question with `replace`, so no one is asked.
    step.run = [=](const ProgressFn& progress) {
        return fn(
            paths, folder, stamp, [replace](const std::string&) { return replace; }, progress);
    };
    return step;
}

} // namespace

JobStep databaseBackupStep(const AppPaths& paths, const std::string& folder, const std::string& stamp, bool replace)
{
    return backupStep(&backupDatabase, "数据库备份", "正在备份数据库……", paths, folder, stamp, replace);
}

JobStep filesBackupStep(const AppPaths& paths, const std::string& folder, const std::string& stamp, bool replace)
{
    return backupStep(&backupFiles, "文件备份", "正在备份上传的文件……", paths, folder, stamp, replace);
}

JobStep restoreStep(const std::string& archive, const RestoreTarget& target, const std::string& title)
{
    JobStep step;
    step.name = "恢复";
    step.title = title;
    step.run = [archive, target](const ProgressFn& progress) { return restoreArchive(archive, target, progress); };
    return step;
}

BackupJob::BackupJob(std::vector<JobStep> steps, QObject* parent)
    : QObject(parent)
    , m_steps(std::move(steps))
{
    // Registered so these types can travel through queued signals from the worker thread to
    // receivers on other threads.
    qRegisterMetaType<Progress>();
    qRegisterMetaType<StepResult>();
    qRegisterMetaType<JobResult>();
}

BackupJob::~BackupJob()
{
    // Cancel first, so a step reaching its next progress report throws and the wait ends instead
    // of running the remaining steps.
    if (m_thread) {
        // The worker stops at its next progress report; it must not outlive the steps it runs.
        cancel();
        m_thread->wait();
    }
}

void BackupJob::start()
{
    // A job runs once: a second call while the thread object exists does nothing.
    if (m_thread) {
        return;
    }
    m_thread.reset(QThread::create([this] { runSteps(); }));
    m_thread->setObjectName(QStringLiteral("BackupJob"));
    // QThread::finished is emitted on the worker; delivered here it is the job's last word.
    connect(m_thread.get(), &QThread::finished, this, [this] { emit finished(m_result); });
    m_thread->start();
}

void BackupJob::cancel()
{
    m_cancel = true;
}

bool BackupJob::wait(std::chrono::milliseconds limit)
{
    // A job never started counts as done at once.
    return !m_thread || m_thread->wait(QDeadlineTimer(limit.count()));
}

bool BackupJob::isRunning() const
{
    return m_thread && m_thread->isRunning();
}

void BackupJob::runSteps()
{
    for (size_t i = 0; i < m_steps.size(); ++i) {
        // Checked between steps, so a cancel arriving during a step without progress reports takes
        // effect before the next one.
        if (m_cancel) {
            m_result.cancelled = true;
            break;
        }
        const int index = int(i);
        emit stepStarted(index, QString::fromStdString(m_steps[i].title));
        const ProgressFn progress = [this, index](const Progress& p) {
            if (m_cancel) {
                // Unwinds the running step from its own progress call; the catch below turns it
                // into a Failed result with the cancel text.
                throw JobCancelled();
            }
            emit progressed(index, p);
        };
        StepResult result;
        try {
            result = m_steps[i].run(progress);
        } catch (const std::exception& e) {
            result = {StepStatus::Failed, {}, e.what(), {}};
        } catch (...) {
            result = {StepStatus::Failed, {}, "未知错误", {}};
        }
        // A failure while cancel is set is counted as a cancellation, not only as a step error.
        if (result.status == StepStatus::Failed && m_cancel) {
            m_result.cancelled = true;
        }
        m_result.steps.push_back(result);
        emit stepFinished(index, result);
        // Other failures let the job go on to the next step; a cancel or a step that ends the job
        // on failure stops it here.
        if (m_result.cancelled || (result.status == StepStatus::Failed && m_steps[i].endsJobOnFailure)) {
            break;
        }
    }
}

} // namespace trel::backup
