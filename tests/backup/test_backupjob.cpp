/*
 * Runs BackupJob, which takes a list of JobSteps, runs them in order and reports through the
 * stepStarted, progressed, stepFinished and finished signals. The fixture lays out an install with
 * a 300000-byte database and two uploaded files of 70000 and 3 bytes, so progress totals can be
 * checked exactly. runToEnd starts a job and spins the event loop through QSignalSpy until
 * finished. cancelledAtFirstReport wraps a step so that its first progress report cancels the job.
 * The tests cover ordering and thread of signals, a failing step stopping the rest, cancelled
 * backup and restore leaving no temporaries, and a running job being destroyed.
 */
#include "RawZip.h"
#include "TestSupport.h"
#include "backup/BackupJob.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace trel;
using namespace trel::backup;
using namespace trel::test;

namespace {

constexpr int JobLimitMs = 120000; // a bound for a hung job, not a speed requirement

class Job : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Paths are derived from an executable path under the temporary folder and a profile
        // folder there.
        paths = AppPaths::forExecutable(dir.file("inst/bin/trelgridmanage"), dir.file("profile"));
        fs::create_directories(paths.managerFolder);
        writeFile(paths.serverDatabaseFile(), std::string(300000, 'd'));
        writeFile(paths.uploadedFilesFolder() + "/a/one.bin", std::string(70000, '1'));
        writeFile(paths.uploadedFilesFolder() + "/two.txt", "two");
        backups = dir.file("backups");
    }

    // Runs the job to its end on this thread's event loop.
    static JobResult runToEnd(BackupJob& job)
    {
        // The spy is attached before start so a finish that comes early is still caught.
        QSignalSpy finished(&job, &BackupJob::finished);
        job.start();
        EXPECT_TRUE(finished.wait(JobLimitMs));
        EXPECT_EQ(finished.count(), 1);
        // front().front() is the first argument of the first emission. With no emission, a default
        // JobResult is returned after the failures above are recorded.
        return finished.isEmpty() ? JobResult {} : finished.front().front().value<JobResult>();
    }

    // The step run through `run`, with a cancel of `job` at its first progress report: the
    // report that follows the cancel is the safe point where the step is abandoned.
    static JobStep cancelledAtFirstReport(JobStep step, BackupJob*& job)
    {
        // The original run is copied out first because step.run is replaced next; calling step.run
        // inside the new lambda would call itself.
        auto run = step.run;
        // `job` is captured as a reference to the caller's pointer, because the job is built from
        // these steps and can only be assigned after it exists.
        step.run = [run, &job](const ProgressFn& progress) {
            return run([&](const Progress& p) {
                job->cancel();
                progress(p);
            });
        };
        return step;
    }

    TempDir dir;
    AppPaths paths;
    std::string backups;
};

} // namespace

TEST_F(Job, ReportsProgressAndEachStepsResultOnTheOwnersThread)
{
    BackupJob job({makeFolderStep(backups),
                   databaseBackupStep(paths, backups, "202308131405", false),
                   filesBackupStep(paths, backups, "202308131405", false)});
    std::vector<std::pair<int, Progress>> reports;
    std::vector<int> started;
    std::vector<StepResult> results;
    bool allOnOwnerThread = true;
    // Using &job as the context object makes each lambda run on the job's thread; each one checks
    // that thread.
    QObject::connect(&job, &BackupJob::stepStarted, &job, [&](int step, const QString&) {
        started.push_back(step);
        allOnOwnerThread = allOnOwnerThread && QThread::currentThread() == job.thread();
    });
    QObject::connect(&job, &BackupJob::progressed, &job, [&](int step, const Progress& p) {
        reports.emplace_back(step, p);
        allOnOwnerThread = allOnOwnerThread && QThread::currentThread() == job.thread();
    });
    QObject::connect(&job, &BackupJob::stepFinished, &job, [&](int, const StepResult& r) { results.push_back(r); });

    const JobResult result = runToEnd(job);
    EXPECT_TRUE(allOnOwnerThread);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(started, (std::vector<int> {0, 1, 2}));
    ASSERT_EQ(result.steps.size(), 3u);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : result.steps) {
        EXPECT_EQ(r.status, StepStatus::Done) << r.error;
    }
    EXPECT_EQ(result.steps[1].archive, backups + "/TRELGridData202308131405.zip");
    EXPECT_EQ(results[2].archive, backups + "/TRELGridFiles202308131405.zip");
    EXPECT_TRUE(fs::exists(result.steps[1].archive));
    EXPECT_TRUE(fs::exists(result.steps[2].archive));

    // The last report of each archiving step counts every file and byte of its sources.
    std::map<int, Progress> last;
    for (const auto& [step, p] : reports) {
        last[step] = p;
    }
    ASSERT_EQ(last.count(1), 1u);
    ASSERT_EQ(last.count(2), 1u);
    // The database step archives one file of 300000 bytes. The files step archives 2 files
    // totalling 70000 + 3 = 70003 bytes.
    EXPECT_EQ(last[1].filesDone, 1u);
    EXPECT_EQ(last[1].bytesDone, 300000u);
    EXPECT_EQ(last[1].bytesTotal, 300000u);
    EXPECT_EQ(last[2].filesDone, 2u);
    EXPECT_EQ(last[2].filesTotal, 2u);
    EXPECT_EQ(last[2].bytesDone, 70003u);
}

TEST_F(Job, AFailedFolderStepLeavesTheLaterStepsUndone)
{
    // A regular file at the folder's path makes makeFolderStep fail.
    writeFile(backups, "a file where the folder should be");
    BackupJob job({makeFolderStep(backups), databaseBackupStep(paths, backups, "202308131405", false)});
    const JobResult result = runToEnd(job);
    // Only one result: the database step never started and left no entry.
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].status, StepStatus::Failed);
    EXPECT_NE(result.steps[0].error.find(backups), std::string::npos) << result.steps[0].error;
    EXPECT_FALSE(result.cancelled);
}

TEST_F(Job, CancelledBackupLeavesNoTemporaryAndNoArchiveAndSkipsTheRest)
{
    fs::create_directories(backups);
    // An older archive under the very name the step would write.
    writeFile(backups + "/TRELGridData202308131405.zip", "earlier archive");
    BackupJob* self = nullptr;
    BackupJob job({cancelledAtFirstReport(databaseBackupStep(paths, backups, "202308131405", true), self),
                   filesBackupStep(paths, backups, "202308131405", false)});
    // Set before start, and so before the first report dereferences it.
    self = &job;
    const JobResult result = runToEnd(job);
    EXPECT_TRUE(result.cancelled);
    ASSERT_EQ(result.steps.size(), 1u); // the files step never ran
    EXPECT_EQ(result.steps[0].status, StepStatus::Failed);
    // The archive being replaced is untouched and nothing else was left in the folder.
    EXPECT_EQ(listTree(backups), std::vector<std::string> {"TRELGridData202308131405.zip"});
    EXPECT_EQ(readFile(backups + "/TRELGridData202308131405.zip"), "earlier archive");
}

TEST_F(Job, CancelledRestoreLeavesNoTemporaryAndNoHalfWrittenFile)
{
    std::vector<RawMember> members;
    // Forty members of 50000 bytes each, so the restore reports progress long before it is done.
    for (int i = 0; i < 40; ++i) {
        members.push_back({.name = "f" + std::to_string(i) + ".bin", .data = std::string(50000, char('a' + i % 26))});
    }
    writeFile(dir.file("many.zip"), buildZip(members));
    const std::string target = dir.file("target");
    writeFile(target + "/f0.bin", "old");

    BackupJob* self = nullptr;
    // The wrapped step cancels the job at its first report.
    BackupJob job({cancelledAtFirstReport(restoreStep(dir.file("many.zip"), {target, ""}, "正在恢复文件……"), self)});
    self = &job;
    const JobResult result = runToEnd(job);
    EXPECT_TRUE(result.cancelled);
    // Every file there is either the old one or complete; no temporary is left behind.
    for (const auto& name : listTree(target)) {
        const std::string content = readFile(target + "/" + name);
        const bool old = name == "f0.bin" && content == "old";
        bool complete = false;
        for (const auto& m : members) {
            complete = complete || (m.name == name && m.data == content);
        }
        EXPECT_TRUE(old || complete) << name;
    }
}

TEST_F(Job, DestroyingARunningJobCancelsAndWaitsForIt)
{
    fs::resize_file(paths.serverDatabaseFile(), 512ull << 20); // sparse, slow enough to be cut short
    fs::create_directories(backups);
    {
        BackupJob job({databaseBackupStep(paths, backups, "202308131405", false)});
        QSignalSpy started(&job, &BackupJob::stepStarted);
        job.start();
        // Waiting for stepStarted makes sure the job is running when the scope ends and its
        // destructor runs.
        ASSERT_TRUE(started.wait(JobLimitMs));
    }
    // Only a finished archive may be there, never a temporary.
    for (const auto& name : listTree(backups)) {
        // Temporaries begin with a dot, so any leftover shows here.
        EXPECT_NE(name.front(), '.') << name;
    }
}
