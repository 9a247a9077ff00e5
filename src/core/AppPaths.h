#pragma once

#include <string>
#include <string_view>

namespace trel {

// The places the manager works with. Built once from the running process; tests build their own
// so that nothing machine-wide is touched.
struct AppPaths
{
    std::string executablePath; // the manager's executable
    std::string managerFolder; // its folder, ending in '/'
    std::string dataRoot; // ALLUSERSPROFILE as chosen for the server ("" : the server's own default)
    std::string serverDataFolder; // dataRoot + "/trelgridserver/"
    std::string autostartFolder = "/etc/xdg/autostart";
    std::string defaultBackupFolder = "/var/backups/trelbackup"; // default of DataBack/BackPath
    std::string backupFolderProposal = "/var/backups"; // where the backup folder chooser starts
    std::string serverLogFolder; // where the server's output is kept (trelnode.log)

    // The manager lives in <root>/bin/: the root is its folder with the last four characters cut.
    std::string installRoot() const;
    std::string iniFileName() const { return managerFolder + "TrelSetup.ini"; }
    std::string uploadedFilesFolder() const { return installRoot() + "app/html/file"; }
    std::string serverDatabaseFile() const { return serverDataFolder + "treldb.sqlite3"; }
    // The server's working database below the installation root (provisioned at start).
    std::string installDatabaseFile() const { return installRoot() + "data/treldb.sqlite3"; }

    // For whoever runs the manager: the places it may write (see platform/UserPlaces.h).
    static AppPaths forRunningProcess();
    // The same layout for a manager executable at `executable` (tests, tools).
    static AppPaths forExecutable(const std::string& executable, const std::string& allUsersProfile);
};

// `folder` (ending in a separator) with its last four characters cut off.
std::string installRootOf(std::string_view managerFolder);

// "ALLUSERSPROFILE" + "/trelgridserver/"; /var/lib when the variable is unset or empty.
std::string serverDataFolderFor(const std::string& allUsersProfile);

} // namespace trel
