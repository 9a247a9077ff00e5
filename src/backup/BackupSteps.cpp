#include "backup/BackupSteps.h"

#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"

#include <cstdio>
#include <filesystem>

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
        writeArchive({{database, DatabaseMember}}, archive, options);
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
        extractArchive(archive, target, options);
    } catch (const std::exception& e) {
        return failed(archive, e.what());
    }
    return {StepStatus::Done, archive, {}};
}

} // namespace trel::backup
