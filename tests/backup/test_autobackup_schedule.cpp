// When a scheduled backup is due, and which archives its retention deletes.
#include "backup/AutoBackupSchedule.h"

#include "TestSupport.h"
#include "platform/Executable.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace trel;
using namespace trel::backup;
using trel::test::TempDir;
using trel::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Parses the "YYYY-MM-DD HH:MM" form through parseMinute. A text that does not parse records a
// test failure naming it and yields a default LocalMinute, so the case runs on rather than
// aborting.
LocalMinute at(const std::string& text)
{
    const auto parsed = parseMinute(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(LocalMinute {});
}

// One call to dueNow at the minute `now`. The looks of a case run in order against one schedule
// object, so an earlier look can change what a later one reports.
struct Look
{
    std::string now;
    const char* due; // the due time the look must report, or nullptr for none
};

// The settings handed to a fresh AutoBackupSchedule. The cases show that an empty or unparsable
// lastRun is treated as no run at all.
struct ScheduleCase
{
    const char* name;
    bool enabled;
    std::string time;
    std::string lastRun;
    std::vector<Look> looks;
};

} // namespace

TEST(AutoBackupSchedule, TableOfLooks)
{
    // Worked example, "missed yesterday": the last run was 12-10 03:01 and the look is at 12-13
    // 01:00, before today's 03:00. The newest passed due time is therefore 12-12 03:00, and only
    // that one is reported, not one per missed day. Across the month end, 2026 has no February 29,
    // so the due time before 03-01 00:10 is 02-28 23:30.
    const ScheduleCase cases[] = {
        {"time reached after a run the day before",
         true,
         "03:00",
         "2026-12-12 03:02",
         {{"2026-12-13 02:59", nullptr}, {"2026-12-13 03:00", "2026-12-13 03:00"}}},
        {"missed while no manager ran: made up at the first look",
         true,
         "03:00",
         "2026-12-10 03:01",
         {{"2026-12-13 09:30", "2026-12-13 03:00"}}},
        {"missed yesterday, looked at before today's time",
         true,
         "03:00",
         "2026-12-10 03:01",
         {{"2026-12-13 01:00", "2026-12-12 03:00"}}},
        {"never run: waits for its next due time",
         true,
         "03:00",
         "",
         {{"2026-12-13 09:30", nullptr}, {"2026-12-14 02:59", nullptr}, {"2026-12-14 03:00", "2026-12-14 03:00"}}},
        {"a LastRun that is no time counts as none",
         true,
         "03:00",
         "yesterday",
         {{"2026-12-13 09:30", nullptr}, {"2026-12-14 03:00", "2026-12-14 03:00"}}},
        {"off", false, "03:00", "2026-12-10 03:01", {{"2026-12-13 09:30", nullptr}}},
        {"a time that is no time", true, "25:00", "2026-12-10 03:01", {{"2026-12-13 09:30", nullptr}}},
        {"clock set back after a run: no second run for that due time",
         true,
         "03:00",
         "2026-12-13 03:02",
         {{"2026-12-13 02:30", nullptr}, {"2026-12-13 03:00", nullptr}, {"2026-12-14 03:00", "2026-12-14 03:00"}}},
        {"clock jumped forward over the due time (sleep, time zone): one run",
         true,
         "03:00",
         "2026-12-12 03:01",
         {{"2026-12-13 01:00", nullptr}, {"2026-12-13 05:00", "2026-12-13 03:00"}}},
        {"across a month end", true, "23:30", "2026-02-27 23:31", {{"2026-03-01 00:10", "2026-02-28 23:30"}}},
        {"single-digit hour", true, "7:05", "2026-12-12 07:06", {{"2026-12-13 07:05", "2026-12-13 07:05"}}},
    };
    // Each case gets its own schedule and settings, so no handled state carries over from one case
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutoBackupSchedule schedule;
        AutoBackupRecord settings;
        settings.Enabled = c.enabled;
        settings.Time = c.time;
        settings.LastRun = c.lastRun;
        for (const auto& look : c.looks) {
            SCOPED_TRACE(look.now);
            const auto due = schedule.dueNow(at(look.now), settings);
            // ASSERT returns from the whole test body, so a mismatch here also ends the remaining
            // cases. The two SCOPED_TRACEs name the case and the look that failed.
            ASSERT_EQ(due.has_value(), look.due != nullptr);
            if (due) {
                // formatMinute gives back the same text form the looks are written in, so the
                // comparison is plain string equality.
                EXPECT_EQ(formatMinute(*due), look.due);
            }
        }
    }
}

// Switched on, or given another time, while the manager runs: a due time that passed before the
// change does not start a run at once; the next one does. A handled due time never comes again,
// also when its LastRun could not be recorded.
TEST(AutoBackupSchedule, ChangesAndHandledDueTimes)
{
    AutoBackupSchedule schedule;
    AutoBackupRecord settings;
    settings.LastRun = "2026-12-12 03:01";
    settings.Enabled = false;
    // With Enabled false nothing is due, however old LastRun is.
    EXPECT_FALSE(schedule.dueNow(at("2026-12-13 09:00"), settings));
    settings.Enabled = true;
    EXPECT_FALSE(schedule.dueNow(at("2026-12-13 09:01"), settings)) << "03:00 passed before it was switched on";
    // Moving the time to 09:03 while enabled gives a due time still ahead, so 09:02 reports
    // nothing.
    settings.Time = "09:03";
    EXPECT_FALSE(schedule.dueNow(at("2026-12-13 09:02"), settings));
    const auto due = schedule.dueNow(at("2026-12-13 09:03"), settings);
    ASSERT_TRUE(due);
    // handled marks 09:03 as done in the schedule itself. The next look gets nothing even though
    // settings.LastRun still says 12-12.
    schedule.handled(*due);
    EXPECT_FALSE(schedule.dueNow(at("2026-12-13 09:04"), settings)) << "LastRun was not recorded";
    // The next day's 09:03 is a new due time and is reported again.
    EXPECT_TRUE(schedule.dueNow(at("2026-12-14 09:03"), settings));
}

TEST(AutoBackupSchedule, ArchiveNames)
{
    // The name must be the exact prefix, then twelve digits, then lowercase ".zip". The rejected
    // list covers another prefix, 11 and 13 digits, a trailing ".part", a letter among the digits,
    // a lowercased prefix, a leading extra character and an uppercase extension.
    EXPECT_TRUE(isArchiveName("TRELGridData202612130300.zip", "TRELGridData"));
    EXPECT_TRUE(isArchiveName("TRELGridFiles202612130300.zip", "TRELGridFiles"));
    for (const char* other : {"TRELGridFiles202612130300.zip",
                              "TRELGridData20261213030.zip",
                              "TRELGridData2026121303000.zip",
                              "TRELGridData202612130300.zip.part",
                              "TRELGridData20261213030a.zip",
                              "trelgriddata202612130300.zip",
                              "xTRELGridData202612130300.zip",
                              "TRELGridData202612130300.ZIP"}) {
        EXPECT_FALSE(isArchiveName(other, "TRELGridData")) << other;
    }
}

namespace {

// Lists only the direct entries of `folder`, by file name. A symlink counts under its own name and
// is not followed, and the set makes order irrelevant.
std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// For example, day 7 gives "TRELGridData202612070300.zip". The %02d keeps the stamp at twelve
// digits, so these names also sort by time as strings.
std::string dataArchive(int day)
{
    char text[64];
    std::snprintf(text, sizeof text, "TRELGridData202612%02d0300.zip", day);
    return text;
}

} // namespace

// Ten database archives, three files archives and look-alikes: keeping four database archives
// deletes exactly the six oldest of them and nothing else.
TEST(AutoBackupRetention, KeepsTheNewestOfOneKindAndTouchesNothingElse)
{
    TempDir dir;
    const std::string folder = dir.file("backups");
    for (int day = 1; day <= 10; ++day) {
        writeFile(folder + "/" + dataArchive(day), "zip");
    }
    // Names that must survive: the other archive kind, a short stamp, a suffix after ".zip", an
    // unrelated file and a lock file.
    const std::vector<std::string> others = {"TRELGridFiles202612010300.zip",
                                             "TRELGridFiles202612020300.zip",
                                             "TRELGridFiles202612030300.zip",
                                             "TRELGridData2026120103.zip",
                                             "TRELGridData202612010300.zip.tmp",
                                             "notes.txt",
                                             ".trel-autobackup.lock"};
    for (const auto& name : others) {
        writeFile(folder + "/" + name, "x");
    }
    writeFile(folder + "/below/" + dataArchive(1), "zip"); // not in the folder itself
    // A link with the oldest archive name, pointing at a file that must survive.
    writeFile(dir.file("precious.zip"), "precious");
    // The link's stamp is older than every real archive, yet it is expected to stay and is not
    // among the six deleted.
    fs::create_symlink(dir.file("precious.zip"), folder + "/TRELGridData202501010000.zip");

    // Keep 4 with day 10 as the new archive: days 7 to 10 stay, and days 1 to 6 are the six
    // deletions checked below.
    const auto result = applyRetention(folder, "TRELGridData", 4, dataArchive(10));

    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({"below", "TRELGridData202501010000.zip"});
    for (int day = 7; day <= 10; ++day) {
        expected.insert(dataArchive(day));
    }
    EXPECT_EQ(namesIn(folder), expected);
    EXPECT_EQ(result.deleted.size(), 6u);
    EXPECT_TRUE(result.refused.empty());
    EXPECT_TRUE(fs::exists(folder + "/below/" + dataArchive(1)));
    EXPECT_TRUE(fs::exists(dir.file("precious.zip")));
}

// The archive just written stays even when older by name than the others (the clock was set
// back), and counts as one of those kept; Keep 0 keeps all.
TEST(AutoBackupRetention, NeverTheNewArchiveAndZeroKeepsAll)
{
    TempDir dir;
    const std::string folder = dir.file("backups");
    for (int day = 1; day <= 5; ++day) {
        writeFile(folder + "/" + dataArchive(day), "zip");
    }
    // Keep 0 deletes nothing, even with five archives present.
    EXPECT_TRUE(applyRetention(folder, "TRELGridData", 0, dataArchive(1)).deleted.empty());
    EXPECT_EQ(namesIn(folder).size(), 5u);

    // Keep 2 with day 1 as the new archive: day 1 stays and fills one slot. Only the newest other
    // archive, day 5, fills the second, so days 2 to 4 go.
    applyRetention(folder, "TRELGridData", 2, dataArchive(1));
    EXPECT_EQ(namesIn(folder), (std::set<std::string> {dataArchive(1), dataArchive(5)}));
}

// Another user's archives in a shared sticky folder cannot be deleted: they stay, and are named
// with the reason.
TEST(AutoBackupRetention, ArchivesTheUserMayNotDeleteAreSkippedAndNamed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TempDir dir;
    // The parent must be traversable by the unprivileged child.
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string folder = dir.file("shared");
    fs::create_directories(folder);
    // World-writable with the sticky bit: a user who does not own a file there cannot remove it,
    // so the child's deletions fail.
    fs::permissions(folder, fs::perms(01777));
    for (int day = 1; day <= 3; ++day) {
        writeFile(folder + "/" + dataArchive(day), "zip"); // root's
    }
    // The child writes its refused list into this pipe and the parent reads it.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // The child drops to another group and user; if it cannot, it exits 2 so the status check
        // fails.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        // Keep 1 with day 3 as the new archive makes days 1 and 2 the candidates, and both are
        // owned by root.
        const auto result = applyRetention(folder, "TRELGridData", 1, dataArchive(3));
        std::string text;
        for (const auto& refused : result.refused) {
            text += refused + "\n";
        }
        // Exit 0 only if the whole text reached the pipe and nothing was deleted.
        const bool written = ::write(pipeFds[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(written && result.deleted.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // Reads until end of file. That comes once the child exits, because the parent has already
    // closed its own write end.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(namesIn(folder).size(), 3u);
    // Refusals come newest first, day 2 before day 1, each followed by the system text for EPERM
    // in parentheses.
    EXPECT_EQ(text,
              dataArchive(2) + "（" + trel::platform::systemErrorText(EPERM) + "）\n" + dataArchive(1) + "（"
                  + trel::platform::systemErrorText(EPERM) + "）\n");
}
