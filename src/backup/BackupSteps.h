#pragma once

#include "backup/ZipArchive.h"
#include "core/AppPaths.h"

#include <ctime>
#include <functional>
#include <string>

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
};

// Asked when the archive to write exists already; true replaces it.
using ConfirmReplace = std::function<bool(const std::string& archive)>;

// The database step: the database file as the one member "treldb.sqlite3".
StepResult backupDatabase(const AppPaths& paths,
                          const std::string& folder,
                          const std::string& stamp,
                          const ConfirmReplace& confirm,
                          const ProgressFn& progress);

// The files step: every file below the uploaded-files folder.
StepResult backupFiles(const AppPaths& paths,
                       const std::string& folder,
                       const std::string& stamp,
                       const ConfirmReplace& confirm,
                       const ProgressFn& progress);

// Extracts a whole archive into a target folder.
StepResult restoreArchive(const std::string& archive, const std::string& target, const ProgressFn& progress);

} // namespace trel::backup
