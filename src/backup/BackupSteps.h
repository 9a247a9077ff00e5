#pragma once

#include "backup/ZipArchive.h"
#include "core/AppPaths.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The backup and restore steps behind the two dialogs, without any window.
namespace trel::backup {

inline constexpr const char* DatabaseMember = "treldb.sqlite3";

// DataBack/BackPath of the settings file, default the paths' default backup folder.
std::string GetBackPath(const AppPaths& paths);
void SetBackPath(const std::string& iniFile, const std::string& folder);

// "yyyyMMddhhmm" of a local time: twelve digits, 24-hour clock.
std::string timeStamp(const std::tm& local);
std::string currentTimeStamp();

// The backup folder's text followed by "/TRELGridData" or "/TRELGridFiles", the stamp and ".zip".
std::string databaseArchivePath(const std::string& folder, const std::string& stamp);
std::string filesArchivePath(const std::string& folder, const std::string& stamp);

enum class StepStatus { Done, Skipped, Failed };

struct StepResult
{
    StepStatus status = StepStatus::Failed;
    std::string archive;
    std::string error; // why a failed step failed, for the user
    // Files a done step left out of its archive (their names, relative to the folder backed up):
    // the archive holds everything else.
    std::vector<std::string> leftOut;
};

// "备份未完成：N个文件未备份：" and the first names left out (bytes that are not UTF-8 as \xNN),
// "等N个" when there are more than fit.
std::string leftOutText(const std::vector<std::string>& names);

// What a backup of a folder archives: every file below it (as listFolderFiles finds them) except
// the temporaries and locks of backup and restore runs, and apart those whose names a restore
// could not give back.
struct FolderBackup
{
    std::vector<PackSource> sources;
    std::vector<std::string> leftOut; // relative names, as found
};
FolderBackup planFolderBackup(const std::string& folder);

// Removes what killed backup and restore runs of this user left in the backup folder and in the
// uploaded-files folder (for the manager's start).
void removeLeftoversOfDeadRuns(const AppPaths& paths);

// A restore target: the folder `relative` below `base`, walked without following links.
struct RestoreTarget
{
    std::string base;
    std::string relative;
};
RestoreTarget filesRestoreTarget(const AppPaths& paths); // the installation root, "app/html/file"
RestoreTarget databaseRestoreTarget(const AppPaths& paths); // the server data folder's parent, its name

// Asked when the archive to write exists already; true replaces it.
using ConfirmReplace = std::function<bool(const std::string& archive)>;

// The database step: the database file as the one member "treldb.sqlite3". When SQLite has not
// finished with the file (a journal or log lies beside it), a consistent snapshot taken through
// SQLite goes into the archive instead of the raw file. Safe to call from a worker thread (as are
// the other steps); a progress callback may throw to cancel: the step then fails with that
// exception's text (other exceptions pass through) and leaves no archive.
StepResult backupDatabase(const AppPaths& paths,
                          const std::string& folder,
                          const std::string& stamp,
                          const ConfirmReplace& confirm,
                          const ProgressFn& progress);

// The files step: every file below the uploaded-files folder. Files whose names a restore could not
// give back are left out and named in the result; the rest is archived.
StepResult backupFiles(const AppPaths& paths,
                       const std::string& folder,
                       const std::string& stamp,
                       const ConfirmReplace& confirm,
                       const ProgressFn& progress);

// Extracts a whole archive into a target folder. A restored "treldb.sqlite3" takes the place of
// the old database together with its journal, log and shared-memory files, which are removed.
StepResult restoreArchive(const std::string& archive, const RestoreTarget& target, const ProgressFn& progress);

} // namespace trel::backup
