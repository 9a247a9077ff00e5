#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trel::platform {

// Who runs the manager, as far as file permissions are concerned.
struct UserIdentity
{
    unsigned uid = 0;
    std::vector<unsigned> groups; // the effective group and every supplementary group
};

// What the choice of places reads from the running process.
struct UserEnvironment
{
    UserIdentity identity;
    std::string home; // never empty for the running process
    std::string xdgConfigHome; // the variables as set; "" when unset
    std::string xdgDataHome;
    std::string xdgStateHome;
    std::string allUsersProfile;
};

// The machine-wide places, with their real defaults; tests pass temporary folders.
struct MachinePlaces
{
    std::string autostartFolder = "/etc/xdg/autostart";
    std::string sharedDataRoot = "/var/lib";
    std::string backupsFolder = "/var/backups";
    std::string logFolder = "/var/log";
};

// Names of the folders the manager keeps below those places.
inline constexpr const char* ServerDataFolderName = "trelgridserver";
inline constexpr const char* BackupFolderName = "trelbackup";
inline constexpr const char* LogFolderName = "trelgridmanage";

// Where the manager writes, decided once at start for whoever runs it.
struct UserPlaces
{
    std::string autostartFolder; // holds the logon start entry
    std::string dataRoot; // passed to the server as ALLUSERSPROFILE; its data lives in <dataRoot>/trelgridserver/
    std::string defaultBackupFolder; // default of the backup folder setting
    std::string backupFolderProposal; // where the backup folder chooser starts
    std::string serverLogFolder; // the server's output goes here
};

// True when the folder may be written to (or created) by the user who runs the manager.
using WritableProbe = std::function<bool(const std::string& folder)>;

// The places for `user`:
// - autostart: the machine-wide folder for root; $XDG_CONFIG_HOME/autostart (default
//   ~/.config/autostart) for anyone else;
// - data root: ALLUSERSPROFILE when set and not empty; else the shared root (/var/lib) when its
//   trelgridserver folder is writable; else $XDG_DATA_HOME (default ~/.local/share);
// - backups: <backups folder>/trelbackup when writable, proposing the backups folder; else
//   ~/trelbackup, proposing the home;
// - server log: $XDG_STATE_HOME/trelgridmanage when that is set; else <log folder>/trelgridmanage
//   for root and ~/.local/state/trelgridmanage for anyone else.
// XDG variables that are empty or not absolute paths count as unset, as the XDG rules say.
UserPlaces
decideUserPlaces(const UserEnvironment& user, const WritableProbe& writable, const MachinePlaces& machine = {});

// True when `identity` may create entries in `folder` or, when it does not exist yet, may create it
// (judged by the nearest existing parent, which must be a folder). Decided by the permission bits
// and owners; root may write anywhere.
bool folderWritableBy(const std::string& folder, const UserIdentity& identity);

// The running process: effective user and groups, HOME (else the password database's home, else
// "/") and the variables.
UserEnvironment currentUserEnvironment();

// decideUserPlaces for the running process, probing with its own identity.
UserPlaces currentUserPlaces(const MachinePlaces& machine = {});

} // namespace trel::platform
