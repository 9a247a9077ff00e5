/*
 * Derives every folder and file the manager uses from one executable path and one data root,
 * without touching the file system. forRunningProcess builds on forExecutable, then overrides the
 * autostart, backup and log places with those the platform reports for the current user.
 */
#include "core/AppPaths.h"

#include "platform/Executable.h"
#include "platform/UserPlaces.h"

namespace trel {

std::string installRootOf(std::string_view managerFolder)
{
    // Example: "/opt/trel/bin/" (14 characters) gives "/opt/trel/"; a folder shorter than four
    // characters, such as "./", gives "".
    return std::string(managerFolder.substr(0, managerFolder.size() >= 4 ? managerFolder.size() - 4 : 0));
}

std::string serverDataFolderFor(const std::string& allUsersProfile)
{
    // base is never empty here, so back() is valid; "" gives "/var/lib/trelgridserver/" and
    // "/srv/x" gives "/srv/x/trelgridserver/".
    std::string base = allUsersProfile.empty() ? std::string("/var/lib") : allUsersProfile;
    if (base.back() != '/') {
        base.push_back('/');
    }
    return base + "trelgridserver/";
}

std::string AppPaths::installRoot() const
{
    return installRootOf(managerFolder);
}

AppPaths AppPaths::forExecutable(const std::string& executable, const std::string& allUsersProfile)
{
    AppPaths paths;
    paths.executablePath = executable;
    const auto slash = executable.find_last_of('/');
    // Example: "/opt/trel/bin/trelmanage" gives "/opt/trel/bin/"; a bare name with no slash is
    // taken as "./".
    paths.managerFolder = slash == std::string::npos ? std::string("./") : executable.substr(0, slash + 1);
    paths.dataRoot = allUsersProfile;
    paths.serverDataFolder = serverDataFolderFor(allUsersProfile);
    // Kept inside the installation unless the running process's places say otherwise, so that
    // an installation built for a test never writes elsewhere.
    paths.serverLogFolder = paths.installRoot() + "log";
    return paths;
}

AppPaths AppPaths::forRunningProcess()
{
    const platform::UserPlaces places = platform::currentUserPlaces();
    AppPaths paths = forExecutable(platform::executablePath(), places.dataRoot);
    paths.autostartFolder = places.autostartFolder;
    paths.defaultBackupFolder = places.defaultBackupFolder;
    paths.backupFolderProposal = places.backupFolderProposal;
    paths.serverLogFolder = places.serverLogFolder;
    return paths;
}

} // namespace trel
