#include "RawZip.h"
#include "TestSupport.h"
#include "backup/BackupSteps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace trel;
using namespace trel::backup;
using namespace trel::test;

namespace {

constexpr int CommittedRows = 2000;

// A server killed in the middle of a write: commits CommittedRows rows, then starts a large write
// transaction whose pages spill into the database file (rollback journal) or the log (WAL), and
// is killed with SIGKILL while it is open. In WAL mode the committed rows stay in the log only.
void killWriterIn(const TempDir& dir, const std::string& folder, const std::string& journalMode)
{
    writeFile(dir.file("writer.py"),
              "import sqlite3, sys, time\n"
              "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "c.execute('pragma journal_mode=' + sys.argv[2])\n"
              "c.execute('pragma wal_autocheckpoint=0')\n"
              "c.execute('pragma cache_size=5')\n"
              "c.execute('create table t(id integer primary key, v text)')\n"
              "c.execute('begin')\n"
              "c.executemany('insert into t(v) values(?)', [('committed %d' % i,) for i in range("
                  + std::to_string(CommittedRows)
                  + ")])\n"
                    "c.execute('commit')\n"
                    "c.execute('begin')\n"
                    "c.executemany('insert into t(v) values(?)', [('x' * 400,) for i in range(3000)])\n"
                    "c.execute(\"update t set v = 'half-written'\")\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(120)\n");
    fs::create_directories(folder);
    const std::string database = shellQuote(folder + "/treldb.sqlite3");
    const std::string ready = shellQuote(dir.file("ready.txt"));
    std::string output;
    ASSERT_EQ(runCommand("python3 " + shellQuote(dir.file("writer.py")) + " " + database + " " + journalMode + " > "
                             + ready + " & p=$!; for i in $(seq 1 600); do grep -q ready " + ready
                             + " && break; sleep 0.1; done; kill -9 $p; wait $p; grep -q ready " + ready,
                         &output),
              0)
        << output;
}

// integrity_check's verdict and the rows, as SQLite itself reads the file.
std::string inspectDatabase(const TempDir& dir, const std::string& database)
{
    writeFile(dir.file("inspect.py"),
              "import sqlite3, sys\n"
              "c = sqlite3.connect(sys.argv[1])\n"
              "print(c.execute('pragma integrity_check').fetchone()[0],\n"
              "      c.execute(\"select count(*) from t where v like 'committed %'\").fetchone()[0],\n"
              "      c.execute('select count(*) from t').fetchone()[0])\n");
    std::string output;
    runCommand("python3 " + shellQuote(dir.file("inspect.py")) + " " + shellQuote(database), &output);
    return output;
}

std::string expectedSound()
{
    return "ok " + std::to_string(CommittedRows) + " " + std::to_string(CommittedRows) + "\n";
}

AppPaths pathsWithDataIn(const TempDir& dir)
{
    AppPaths paths;
    paths.managerFolder = dir.file("inst/bin/");
    paths.serverDataFolder = dir.file("data/");
    fs::create_directories(dir.file("backups"));
    return paths;
}

} // namespace

// Backing up the database of a killed server, then restoring over the database of another killed
// server, gives a sound database with exactly the committed rows.
TEST(DatabaseSteps, KilledWriterBacksUpAndRestoresConsistently)
{
    for (const std::string mode : {"delete", "wal"}) {
        TempDir dir;
        const AppPaths paths = pathsWithDataIn(dir);
        killWriterIn(dir, dir.file("data"), mode);
        const std::string companion
            = dir.file(mode == "wal" ? "data/treldb.sqlite3-wal" : "data/treldb.sqlite3-journal");
        ASSERT_TRUE(fs::exists(companion)) << mode;

        // While the archive is written, the snapshot lies in a folder of this run that only its
        // user can enter.
        std::vector<std::string> snapshotFolders;
        const ProgressFn look = [&](const Progress&) {
            for (const auto& entry : fs::directory_iterator(dir.file("backups"))) {
                struct stat st
                {
                };
                if (entry.is_directory() && ::stat(entry.path().c_str(), &st) == 0) {
                    snapshotFolders.push_back(entry.path().filename().string() + " "
                                              + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid));
                }
            }
        };
        const StepResult backup = backupDatabase(paths, dir.file("backups"), "202406151030", nullptr, look);
        ASSERT_EQ(backup.status, StepStatus::Done) << mode << ": " << backup.error;
        ASSERT_FALSE(snapshotFolders.empty()) << mode;
        const std::string run = ".trel-" + std::to_string(::geteuid()) + "-" + std::to_string(::getpid()) + "-";
        for (const auto& folder : snapshotFolders) {
            EXPECT_TRUE(folder.starts_with(run)) << folder;
            EXPECT_TRUE(folder.ends_with(".tmp " + std::to_string(0700) + " " + std::to_string(::geteuid()))) << folder;
        }
        std::string names;
        runCommand("python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())' "
                       + shellQuote(backup.archive),
                   &names);
        EXPECT_EQ(names, "['treldb.sqlite3']\n") << mode;
        EXPECT_EQ(listTree(dir.file("backups")), std::vector<std::string> {"TRELGridData202406151030.zip"}) << mode;

        // Into a fresh tree.
        ASSERT_EQ(restoreArchive(backup.archive, {dir.file("fresh"), ""}, nullptr).status, StepStatus::Done);
        EXPECT_EQ(inspectDatabase(dir, dir.file("fresh/treldb.sqlite3")), expectedSound()) << mode;

        // Over a folder where another killed server left its journal or log.
        killWriterIn(dir, dir.file("live"), mode);
        writeFile(dir.file("live/other.txt"), "kept");
        const StepResult restore = restoreArchive(backup.archive, {dir.file("live"), ""}, nullptr);
        ASSERT_EQ(restore.status, StepStatus::Done) << restore.error;
        EXPECT_EQ(listTree(dir.file("live")), (std::vector<std::string> {"other.txt", "treldb.sqlite3"})) << mode;
        EXPECT_EQ(inspectDatabase(dir, dir.file("live/treldb.sqlite3")), expectedSound()) << mode;
    }
}

TEST(DatabaseSteps, UnfinishedFileThatIsNoDatabaseIsReportedAsSuch)
{
    TempDir dir;
    const AppPaths paths = pathsWithDataIn(dir);
    writeFile(dir.file("data/treldb.sqlite3"), std::string(8192, 'n'));
    writeFile(dir.file("data/treldb.sqlite3-journal"), std::string(600, 'j'));
    const StepResult result = backupDatabase(paths, dir.file("backups"), "202406151030", nullptr, nullptr);
    EXPECT_EQ(result.status, StepStatus::Failed);
    EXPECT_NE(result.error.find("不是SQLite数据库"), std::string::npos) << result.error;
    EXPECT_TRUE(listTree(dir.file("backups")).empty());

    // Without a journal the file is archived as it is.
    fs::remove(dir.file("data/treldb.sqlite3-journal"));
    const StepResult raw = backupDatabase(paths, dir.file("backups"), "202406151030", nullptr, nullptr);
    ASSERT_EQ(raw.status, StepStatus::Done) << raw.error;
    ASSERT_EQ(restoreArchive(raw.archive, {dir.file("out"), ""}, nullptr).status, StepStatus::Done);
    EXPECT_EQ(readFile(dir.file("out/treldb.sqlite3")), std::string(8192, 'n'));
}

// The installation root is taken as it is (a link to it is fine), but no link below it on the way
// to the target is followed: a member of the group could have planted one there.
TEST(RestoreSteps, LinkPlantedOnTheWayToTheTargetIsNeverFollowed)
{
    struct Case
    {
        const char* link; // below the test folder, pointing at "outside"
        bool database;
        bool refused;
    };
    const Case cases[] = {
        {"real/app", false, true},
        {"real/app/html", false, true},
        {"real/app/html/file", false, true},
        {"data/trelgridserver", true, true},
        {"inst", false, false}, // the root itself
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.file("outside"));
        fs::create_directories(dir.file("real/bin"));
        fs::create_directories(dir.file("data"));
        fs::create_directories(fs::path(dir.file(c.link)).parent_path());
        if (std::string(c.link) != "inst") {
            fs::create_directory_symlink(dir.file("real"), dir.file("inst"));
        }
        fs::create_directory_symlink(dir.file(std::string(c.link) == "inst" ? "real" : "outside"), dir.file(c.link));
        writeFile(dir.file("a.zip"), buildZip({{.name = "x.txt", .data = "x"}}));
        AppPaths paths;
        paths.managerFolder = dir.file("inst/bin/");
        paths.serverDataFolder = dir.file("data/trelgridserver/");
        const RestoreTarget target = c.database ? databaseRestoreTarget(paths) : filesRestoreTarget(paths);
        const StepResult result = restoreArchive(dir.file("a.zip"), target, nullptr);
        EXPECT_EQ(result.status, c.refused ? StepStatus::Failed : StepStatus::Done) << c.link << ": " << result.error;
        EXPECT_TRUE(listTree(dir.file("outside")).empty()) << c.link;
        if (c.refused) {
            EXPECT_NE(result.error.find("符号链接"), std::string::npos) << c.link << ": " << result.error;
        } else {
            EXPECT_EQ(readFile(dir.file("real/app/html/file/x.txt")), "x");
        }
    }
}

// At the manager's start, what killed runs of this user left in the backup folder and anywhere in
// the uploaded-files folder goes; the uploads themselves stay.
TEST(RestoreSteps, LeftoversOfKilledRunsGoAtTheManagersStart)
{
    TempDir dir;
    AppPaths paths;
    paths.managerFolder = dir.file("inst/bin/");
    paths.defaultBackupFolder = dir.file("backups");
    const std::string run = ".trel-" + std::to_string(::geteuid()) + "-77-0badf00d";
    const std::string uploads = paths.uploadedFilesFolder();
    for (const std::string& folder : {paths.defaultBackupFolder, uploads}) {
        writeFile(folder + "/" + run + ".lock", "");
        writeFile(folder + "/" + run + "-0.tmp", "half");
    }
    writeFile(uploads + "/2024/" + run + "-1.tmp", "half");
    writeFile(uploads + "/2024/" + run + "-2.tmp/a.png", "staged");
    writeFile(uploads + "/2024/a.png", "kept");
    writeFile(paths.defaultBackupFolder + "/TRELGridFiles202401010000.zip", "kept");
    removeLeftoversOfDeadRuns(paths);
    EXPECT_EQ(listTree(paths.defaultBackupFolder), std::vector<std::string> {"TRELGridFiles202401010000.zip"});
    EXPECT_EQ(listTree(uploads), (std::vector<std::string> {"2024/", "2024/a.png"}));
}
