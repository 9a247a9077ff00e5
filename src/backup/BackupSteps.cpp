#include "backup/BackupSteps.h"

#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "platform/SafeFs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

namespace fs = std::filesystem;

namespace trel::backup {

std::string GetBackPath(const AppPaths& paths)
{
    return TSetupIni(paths.iniFileName()).ReadString(ini::DataBack, ini::BackPath, paths.defaultBackupFolder);
}

void SetBackPath(const std::string& iniFile, const std::string& folder)
{
    TSetupIni(iniFile).WriteString(ini::DataBack, ini::BackPath, folder);
}

std::string timeStamp(const std::tm& local)
{
    char text[32];
    std::snprintf(text,
                  sizeof text,
                  "%04d%02d%02d%02d%02d",
                  (local.tm_year + 1900) % 10000,
                  local.tm_mon + 1,
                  local.tm_mday,
                  local.tm_hour,
                  local.tm_min);
    return text;
}

std::string currentTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return timeStamp(local);
}

std::string databaseArchivePath(const std::string& folder, const std::string& stamp)
{
    return folder + "/TRELGridData" + stamp + ".zip";
}

std::string filesArchivePath(const std::string& folder, const std::string& stamp)
{
    return folder + "/TRELGridFiles" + stamp + ".zip";
}

namespace {

StepResult failed(const std::string& archive, const std::string& why)
{
    return {StepStatus::Failed, archive, why};
}

bool mayWrite(const std::string& archive, const ConfirmReplace& confirm)
{
    std::error_code ec;
    return !fs::exists(fs::symlink_status(archive, ec)) || !confirm || confirm(archive);
}

bool exists(const std::string& path)
{
    platform::FileFacts facts;
    return platform::factsOfPath(path, facts) && facts.kind != platform::FileKind::Missing;
}

// A journal or write-ahead log beside the database means SQLite has not finished with it (its
// server was killed in a write): the file alone is not a consistent database.
bool needsSnapshot(const std::string& database)
{
    return exists(database + "-journal") || exists(database + "-wal");
}

struct DatabaseCloser
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

Database openDatabase(const std::string& path, int flags)
{
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Database owned(db);
    if (result != SQLITE_OK) {
        throw Error("无法打开数据库文件：" + path + "（" + (db ? sqlite3_errmsg(db) : sqlite3_errstr(result)) + "）");
    }
    sqlite3_busy_timeout(db, 5000);
    return owned;
}

// Removes a file and its rollback journal when it goes out of scope.
struct RemovedAtEnd
{
    std::string path;
    ~RemovedAtEnd()
    {
        if (!path.empty()) {
            std::remove(path.c_str());
            std::remove((path + "-journal").c_str());
        }
    }
};

// A private file in the backup folder holding a consistent copy of the database, removed with
// its object.
class Snapshot
{
public:
    Snapshot(const std::string& database, const std::string& folder)
    {
        std::random_device random;
        platform::UniqueFd fd;
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            char leaf[40];
            std::snprintf(leaf, sizeof leaf, "/.trel-snapshot-%08x.sqlite3", unsigned(random()));
            const std::string path = folder + leaf;
            fd = platform::createNewFile(path, 0600);
            if (fd) {
                m_file.path = path;
            } else if (errno != EEXIST) {
                throw Error("无法创建数据库快照：" + path + "（" + fileErrorText(errno) + "）");
            }
        }
        if (!fd) {
            throw Error("无法创建数据库快照：" + folder);
        }
        fd.reset();
        // Opening the database read-write lets SQLite finish with it as the server would on its
        // next start: a hot journal is rolled back, a write-ahead log is read.
        const Database source = openDatabase(database, SQLITE_OPEN_READWRITE);
        const Database copy = openDatabase(m_file.path, SQLITE_OPEN_READWRITE);
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
        if (!backup) {
            throw Error("无法为数据库做快照：" + database + "（" + sqlite3_errmsg(copy.get()) + "）");
        }
        const int stepped = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        const int result = stepped == SQLITE_DONE ? finished : stepped;
        if (result == SQLITE_NOTADB) {
            throw Error("数据库文件不是SQLite数据库：" + database);
        }
        if (result != SQLITE_OK && result != SQLITE_DONE) {
            throw Error("无法为数据库做快照：" + database + "（" + sqlite3_errstr(result) + "）");
        }
        std::error_code ec;
        fs::last_write_time(m_file.path, fs::last_write_time(database, ec), ec);
    }

    const std::string& path() const { return m_file.path; }

private:
    RemovedAtEnd m_file;
};

} // namespace

StepResult backupDatabase(const AppPaths& paths,
                          const std::string& folder,
                          const std::string& stamp,
                          const ConfirmReplace& confirm,
                          const ProgressFn& progress)
{
    const std::string archive = databaseArchivePath(folder, stamp);
    if (!mayWrite(archive, confirm)) {
        return {StepStatus::Skipped, archive, {}};
    }
    const std::string database = paths.serverDatabaseFile();
    std::error_code ec;
    if (!fs::is_regular_file(database, ec)) {
        return failed(archive, "数据库文件不存在：" + database);
    }
    try {
        PackOptions options;
        options.progress = progress;
        if (needsSnapshot(database)) {
            const Snapshot snapshot(database, folder);
            writeArchive({{snapshot.path(), DatabaseMember}}, archive, options);
        } else {
            writeArchive({{database, DatabaseMember}}, archive, options);
        }
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}};
}

StepResult backupFiles(const AppPaths& paths,
                       const std::string& folder,
                       const std::string& stamp,
                       const ConfirmReplace& confirm,
                       const ProgressFn& progress)
{
    const std::string archive = filesArchivePath(folder, stamp);
    if (!mayWrite(archive, confirm)) {
        return {StepStatus::Skipped, archive, {}};
    }
    const std::string uploads = paths.uploadedFilesFolder();
    std::error_code ec;
    if (!fs::is_directory(uploads, ec)) {
        return failed(archive, "上传文件夹不存在：" + uploads);
    }
    try {
        PackOptions options;
        options.progress = progress;
        writeArchive(listFolderFiles(uploads), archive, options);
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}};
}

StepResult restoreArchive(const std::string& archive, const std::string& target, const ProgressFn& progress)
{
    try {
        ExtractOptions options;
        options.progress = progress;
        // The journal, log and shared memory of a replaced database belong to the old file;
        // SQLite would apply a stale journal to the restored one.
        options.staleCompanions[DatabaseMember] = {"-journal", "-wal", "-shm"};
        extractArchive(archive, target, options);
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}};
}

} // namespace trel::backup
