/*
 * Implements the backup and restore steps, which need no window: reading and writing the backup
 * folder setting, naming archives by time stamp, archiving the database, archiving the uploaded
 * files, and extracting an archive into a target folder. The database step archives the live file
 * unless a journal or write-ahead log lies beside it. In that case it archives a snapshot that
 * SQLite copies into a PrivateFolder, which is made through an open descriptor of the backup
 * folder and removed when the snapshot goes out of scope. The files step archives what
 * planFolderBackup keeps from the listing. Each step turns thrown exceptions into a Failed result.
 */
#include "backup/BackupSteps.h"

#include "backup/ZipExtract.h"
#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "platform/Executable.h"
#include "platform/RunFiles.h"
#include "platform/SafeFs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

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
    // The year is taken modulo 10000 so it stays within four digits. For example, tm_year 124,
    // tm_mon 2, tm_mday 5, 9:07 gives "202403050907". The buffer is larger than the twelve
    // characters that in-range fields produce.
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
    // localtime_r is the reentrant POSIX form, so steps on different threads do not share a static
    // tm.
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
    // A failed step carries no leftOut names, even when a plan had found some.
    return {StepStatus::Failed, archive, why, {}};
}

bool mayWrite(const std::string& archive, const ConfirmReplace& confirm)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the archive's name still counts
    // as existing and needs confirmation. With no confirm function, an existing archive is
    // replaced without asking.
    return !fs::exists(fs::symlink_status(archive, ec)) || !confirm || confirm(archive);
}

bool exists(const std::string& path)
{
    platform::FileFacts facts;
    // A path whose facts cannot be read counts as absent.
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
    // The handle is owned before the result is checked, so it is closed even when opening fails.
    // The message comes from the handle when there is one, otherwise from the result code.
    Database owned(db);
    if (result != SQLITE_OK) {
        throw Error("无法打开数据库文件：" + path + "（" + (db ? sqlite3_errmsg(db) : sqlite3_errstr(result)) + "）");
    }
    // A busy database is retried for up to 5000 ms instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    return owned;
}

// A folder of this run in the backup folder, 0700 from the start, removed with its object.
class PrivateFolder
{
public:
    explicit PrivateFolder(const std::string& folder)
    {
        // Each stage runs only if the one before it succeeded, and m_name is filled by
        // makePrivateFolder. A failure at any stage ends in the single throw below, which uses
        // whatever errno the failing call left.
        m_parent = platform::openFolder(folder);
        if (m_parent) {
            platform::removeDeadRunFiles(m_parent.get(), false);
            m_run = platform::RunFiles::begin(m_parent.get());
        }
        if (m_run) {
            m_folder = m_run->makePrivateFolder(m_name);
        }
        if (!m_folder) {
            throw Error("无法创建数据库快照：" + folder + "（" + platform::systemErrorText(errno) + "）");
        }
        // Named through the open folder, so that no one can put another folder in its place.
        const std::string pinned = "/proc/self/fd/" + std::to_string(m_folder.get());
        std::error_code ec;
        m_path = fs::is_directory(pinned, ec) ? pinned : folder + "/" + m_name;
    }
    ~PrivateFolder()
    {
        // The descriptor is closed before the tree is removed by name beneath the parent
        // descriptor. A folder that was never made is left alone.
        if (m_folder) {
            m_folder.reset();
            platform::removeTreeBeneath(m_parent.get(), m_name);
        }
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    // Members are destroyed in reverse order of declaration, so m_run and m_parent are still open
    // while the destructor body removes the folder.
    platform::UniqueFd m_parent;
    std::unique_ptr<platform::RunFiles> m_run; // outlives the folder
    std::string m_name;
    platform::UniqueFd m_folder;
    std::string m_path;
};

// A consistent copy of the database, made through SQLite in a private folder of this run in the
// backup folder; removed with its object, and by the next backup there after a crash.
class Snapshot
{
public:
    Snapshot(const std::string& database, const std::string& folder)
        : m_folder(folder)
        , m_path(m_folder.path() + "/treldb.sqlite3")
    {
        // Opening the database read-write lets SQLite finish with it as the server would on its
        // next start: a hot journal is rolled back, a write-ahead log is read.
        const Database source = openDatabase(database, SQLITE_OPEN_READWRITE);
        const Database copy = openDatabase(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // If initialisation fails, the error text is in the destination handle, which is why copy
        // is asked.
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
        if (!backup) {
            throw Error("无法为数据库做快照：" + database + "（" + sqlite3_errmsg(copy.get()) + "）");
        }
        // Passing -1 copies every page in one step. finish is always called to free the backup
        // object. The step's code wins unless the step reached SQLITE_DONE: a BUSY step yields
        // BUSY, while DONE followed by OK from finish yields OK.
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
        // The snapshot takes the database file's modification time. Errors here are ignored.
        fs::last_write_time(m_path, fs::last_write_time(database, ec), ec);
    }
    const std::string& path() const { return m_path; }

private:
    PrivateFolder m_folder;
    std::string m_path;
};

} // namespace

StepResult backupDatabase(const AppPaths& paths,
                          const std::string& folder,
                          const std::string& stamp,
                          const ConfirmReplace& confirm,
                          const ProgressFn& progress)
{
    const std::string archive = databaseArchivePath(folder, stamp);
    // A declined replacement is Skipped, and the existing archive stays as it was.
    if (!mayWrite(archive, confirm)) {
        return {StepStatus::Skipped, archive, {}, {}};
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
            // The snapshot lives only in this branch, so its private folder is removed as soon as
            // writeArchive returns or throws.
            const Snapshot snapshot(database, folder);
            writeArchive({{snapshot.path(), DatabaseMember}}, archive, options);
        } else {
            writeArchive({{database, DatabaseMember}}, archive, options);
        }
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}, {}};
}

StepResult backupFiles(const AppPaths& paths,
                       const std::string& folder,
                       const std::string& stamp,
                       const ConfirmReplace& confirm,
                       const ProgressFn& progress)
{
    const std::string archive = filesArchivePath(folder, stamp);
    if (!mayWrite(archive, confirm)) {
        return {StepStatus::Skipped, archive, {}, {}};
    }
    const std::string uploads = paths.uploadedFilesFolder();
    std::error_code ec;
    if (!fs::is_directory(uploads, ec)) {
        return failed(archive, "上传文件夹不存在：" + uploads);
    }
    // The result is prepared before the try so that leftOut can be filled once the archive is
    // written.
    StepResult result {StepStatus::Done, archive, {}, {}};
    try {
        FolderBackup plan = planFolderBackup(uploads);
        PackOptions options;
        options.progress = progress;
        writeArchive(plan.sources, archive, options);
        // The names left out are reported only after writeArchive succeeds.
        result.leftOut = std::move(plan.leftOut);
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return result;
}

StepResult restoreArchive(const std::string& archive, const RestoreTarget& target, const ProgressFn& progress)
{
    try {
        ExtractOptions options;
        options.progress = progress;
        // The journal, log and shared memory of a replaced database belong to the old file;
        // SQLite would apply a stale journal to the restored one.
        options.staleCompanions[DatabaseMember] = {"-journal", "-wal", "-shm"};
        // The archive is extracted into target.relative below target.base.
        extractArchiveBelow(archive, target.base, target.relative, options);
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}, {}};
}

std::string leftOutText(const std::vector<std::string>& names)
{
    // Twenty names are listed at most. With 25 names the text lists the first 20, separated by
    // "、", and ends with "等25个". With exactly 20 there is no suffix.
    constexpr size_t Shown = 20;
    std::string text = "备份未完成：" + std::to_string(names.size()) + "个文件未备份：";
    for (size_t i = 0; i < names.size() && i < Shown; ++i) {
        text += (i ? "、" : "") + zip::printableName(names[i]);
    }
    if (names.size() > Shown) {
        text += "等" + std::to_string(names.size()) + "个";
    }
    return text;
}

FolderBackup planFolderBackup(const std::string& folder)
{
    FolderBackup plan;
    for (auto& source : listFolderFiles(folder)) {
        // A killed restore may have left a folder of its own as well as files.
        bool ofARun = false;
        // Each '/'-separated component of the member name is tested, including an empty one after
        // a trailing slash. After the last component, start becomes size + 1 and the loop stops. A
        // file is skipped when any component is a run file's name, for example a file inside a
        // run's folder.
        for (size_t start = 0; start <= source.memberName.size() && !ofARun;) {
            size_t end = source.memberName.find('/', start);
            end = end == std::string::npos ? source.memberName.size() : end;
            ofARun = platform::isRunFileName(std::string_view(source.memberName).substr(start, end - start));
            start = end + 1;
        }
        if (ofARun) {
            continue;
        }
        // An empty problem text means a restore could give the name back, so the file is archived.
        // Otherwise only its name is kept, for the message.
        if (zip::memberNameProblem(source.memberName).empty()) {
            plan.sources.push_back(std::move(source));
        } else {
            plan.leftOut.push_back(std::move(source.memberName));
        }
    }
    return plan;
}

void removeLeftoversOfDeadRuns(const AppPaths& paths)
{
    // The backup folder is the one from the settings, not the default.
    platform::removeDeadRunFiles(GetBackPath(paths), false);
    platform::removeDeadRunFiles(paths.uploadedFilesFolder(), true);
}

RestoreTarget filesRestoreTarget(const AppPaths& paths)
{
    return {paths.installRoot(), "app/html/file"};
}

RestoreTarget databaseRestoreTarget(const AppPaths& paths)
{
    std::string folder = paths.serverDataFolder;
    // Trailing slashes are stripped, but a lone "/" is kept. For example, "/srv/trel/data/"
    // becomes base "/srv/trel/" and relative "data". A name with no slash, such as "data", gives
    // an empty base. "/" gives base "/" and an empty relative.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos) {
        return {std::string(), folder};
    }
    return {folder.substr(0, slash + 1), folder.substr(slash + 1)};
}

} // namespace trel::backup
