/*
 * Decides whether a process run as root may go on, by walking the paths it would run, read or
 * write and reporting the first one another user could change. When not root the answer is at once
 * empty. The manager's check has three stages: the fixed list from managerPathsForRoot, then
 * everything below bin/ and app/, then the backup folder named in the settings file. The tool's
 * check covers only its executable and the paths it writes. An empty result means go on.
 */
#include "core/RootStrictCheck.h"

#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "platform/Executable.h"
#include "platform/Process.h"
#include "platform/ServerLog.h"
#include "platform/StrictModes.h"

#include <optional>

namespace trel {
namespace {

using platform::UntrustedPath;
using platform::UntrustedReason;

// Each reason kind maps to a fixed text; only an unexaminable path adds the system's text for its
// error code.
std::string reasonText(const UntrustedPath& problem)
{
    switch (problem.reason) {
    case UntrustedReason::ForeignOwner:
        return "所有者不是root";
    case UntrustedReason::WritableByOthers:
        return "组或其他用户有写权限";
    case UntrustedReason::Preemptable:
        return "尚不存在，而其所在文件夹其他用户可写，可能被抢先创建";
    case UntrustedReason::Unexaminable:
        break;
    }
    return "无法检查：" + platform::systemErrorText(problem.error);
}

std::string refusalText(const UntrustedPath& problem, const std::string& program)
{
    // The refusal names the program, the failing path and, in parentheses, the reason.
    return "以root身份运行时，" + program + "只使用其他用户无法修改的文件和文件夹，而此路径可被其他用户修改："
        + problem.path + "（" + reasonText(problem) + "）。请以trelgrid组成员的身份运行" + program + "。";
}

std::string withoutTrailingSlash(std::string path)
{
    // Example: "/opt/trel/bin/" becomes "/opt/trel/bin"; a lone "/" is left as it is.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The first of `paths` that fails, each walked from "/".
std::optional<UntrustedPath> firstUntrusted(const std::vector<std::string>& paths)
{
    // Paths are tried in list order, so the earliest entry that fails is the one reported.
    for (const auto& path : paths) {
        if (auto problem = platform::firstUntrustedComponent(path)) {
            return problem;
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> managerPathsForRoot(const AppPaths& paths)
{
    const std::string root = paths.installRoot();
    std::vector<std::string> list = {
        root,
        paths.managerFolder,
        paths.executablePath,
        paths.managerFolder + platform::serverExecutableName,
        root + "app",
        paths.iniFileName(),
        root + "data",
        paths.installDatabaseFile(),
        paths.uploadedFilesFolder(),
        paths.serverDataFolder,
        paths.serverDatabaseFile(),
        paths.serverLogFolder,
        paths.serverLogFolder + "/" + platform::serverLogFileName,
        paths.autostartFolder,
    };
    // Variables that are unset or empty add nothing to the list.
    for (const char* variable : {"XDG_STATE_HOME", "XDG_DATA_HOME", "ALLUSERSPROFILE"}) {
        if (std::string value = platform::environmentValue(variable); !value.empty()) {
            list.push_back(std::move(value));
        }
    }
    return list;
}

std::string rootRefusalForManager(const AppPaths& paths)
{
    if (!platform::runningAsRoot()) {
        return {};
    }
    const std::string program = "管理器";
    if (auto problem = firstUntrusted(managerPathsForRoot(paths))) {
        return refusalText(*problem, program);
    }
    // Everything in bin/ is run or read by root; everything in app/ is the server's code and
    // pages, except the uploaded files (data, judged as a folder above).
    const std::string root = paths.installRoot();
    for (const auto& [folder, skipped] :
         {std::pair {withoutTrailingSlash(paths.managerFolder), std::string()},
          std::pair {root + "app", withoutTrailingSlash(paths.uploadedFilesFolder())}}) {
        // The app/ walk passes the uploaded-files folder as skipped; that folder itself is already
        // in managerPathsForRoot's list.
        if (auto problem = platform::firstUntrustedBelow(folder, {skipped})) {
            return refusalText(*problem, program);
        }
    }
    // The settings file has passed: what it names can be taken as root's choice.
    const std::string backupFolder
        = TSetupIni(paths.iniFileName()).ReadString(ini::DataBack, ini::BackPath, paths.defaultBackupFolder);
    if (auto problem = firstUntrusted({backupFolder})) {
        return refusalText(*problem, program);
    }
    return {};
}

std::string rootRefusalForTool(const std::string& executable, const std::vector<std::string>& writtenPaths)
{
    if (!platform::runningAsRoot()) {
        return {};
    }
    std::vector<std::string> list = writtenPaths;
    // The executable is checked before any written path.
    list.insert(list.begin(), executable);
    if (auto problem = firstUntrusted(list)) {
        return refusalText(*problem, "trelbackup");
    }
    return {};
}

} // namespace trel
