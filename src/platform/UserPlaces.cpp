#include "platform/UserPlaces.h"

namespace trel::platform {
namespace {

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string joined(const std::string& folder, const std::string& name)
{
    const std::string base = withoutTrailingSlashes(folder);
    return base == "/" ? base + name : base + "/" + name;
}

// An XDG base folder: the variable when it holds an absolute path, otherwise `home` + fallback.
std::string xdgFolder(const std::string& value, const std::string& home, const char* fallback)
{
    if (!value.empty() && value.front() == '/') {
        return withoutTrailingSlashes(value);
    }
    return joined(home, fallback);
}

} // namespace

UserPlaces decideUserPlaces(const UserEnvironment& user, const WritableProbe& writable, const MachinePlaces& machine)
{
    const bool root = user.identity.uid == 0;
    UserPlaces places;

    places.autostartFolder = root ? withoutTrailingSlashes(machine.autostartFolder)
                                  : joined(xdgFolder(user.xdgConfigHome, user.home, ".config"), "autostart");

    if (!user.allUsersProfile.empty()) {
        places.dataRoot = user.allUsersProfile;
    } else if (writable(joined(machine.sharedDataRoot, ServerDataFolderName))) {
        places.dataRoot = withoutTrailingSlashes(machine.sharedDataRoot);
    } else {
        places.dataRoot = xdgFolder(user.xdgDataHome, user.home, ".local/share");
    }

    const std::string sharedBackups = joined(machine.backupsFolder, BackupFolderName);
    if (writable(sharedBackups)) {
        places.defaultBackupFolder = sharedBackups;
        places.backupFolderProposal = withoutTrailingSlashes(machine.backupsFolder);
    } else {
        places.defaultBackupFolder = joined(user.home, BackupFolderName);
        places.backupFolderProposal = withoutTrailingSlashes(user.home);
    }

    // A state folder the user names wins (also for root, so a session can keep its log apart);
    // without one root logs under the system's log folder, anyone else under ~/.local/state.
    const bool stateHomeNamed = !user.xdgStateHome.empty() && user.xdgStateHome.front() == '/';
    places.serverLogFolder = root && !stateHomeNamed
        ? joined(machine.logFolder, LogFolderName)
        : joined(xdgFolder(user.xdgStateHome, user.home, ".local/state"), LogFolderName);
    return places;
}

} // namespace trel::platform
