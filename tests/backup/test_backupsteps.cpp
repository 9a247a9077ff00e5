#include "RawZip.h"
#include "TestSupport.h"
#include "backup/BackupSteps.h"

#include <gtest/gtest.h>

#include <filesystem>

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

        const StepResult backup = backupDatabase(paths, dir.file("backups"), "202406151030", nullptr, nullptr);
        ASSERT_EQ(backup.status, StepStatus::Done) << mode << ": " << backup.error;
        std::string names;
        runCommand("python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())' "
                       + shellQuote(backup.archive),
                   &names);
        EXPECT_EQ(names, "['treldb.sqlite3']\n") << mode;
        EXPECT_EQ(listTree(dir.file("backups")), std::vector<std::string> {"TRELGridData202406151030.zip"}) << mode;

        // Into a fresh tree.
        ASSERT_EQ(restoreArchive(backup.archive, dir.file("fresh"), nullptr).status, StepStatus::Done);
        EXPECT_EQ(inspectDatabase(dir, dir.file("fresh/treldb.sqlite3")), expectedSound()) << mode;

        // Over a folder where another killed server left its journal or log.
        killWriterIn(dir, dir.file("live"), mode);
        writeFile(dir.file("live/other.txt"), "kept");
        const StepResult restore = restoreArchive(backup.archive, dir.file("live"), nullptr);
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
    ASSERT_EQ(restoreArchive(raw.archive, dir.file("out"), nullptr).status, StepStatus::Done);
    EXPECT_EQ(readFile(dir.file("out/treldb.sqlite3")), std::string(8192, 'n'));
}
