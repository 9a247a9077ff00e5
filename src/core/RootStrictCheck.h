#pragma once

#include "core/AppPaths.h"

#include <string>
#include <vector>

// Root runs nothing that someone else can change. The shared installation is writable by the
// members of its group on purpose, so root refuses it and its members run the manager instead;
// an installation that only root can change (a build folder, a test's) runs as root as before.
namespace trel {

// Exit status of a program that refuses to run as root.
inline constexpr int RootRefusedExitStatus = 4;

// The paths root's manager runs, loads, reads as settings or writes to: the installation
// (bin/ and everything in it, app/ and its code), the settings file, the data folders, the log
// folder, the autostart folder and the folders named by the environment. The backup folder is
// named by the settings file and is added by rootRefusalForManager once that file has passed.
std::vector<std::string> managerPathsForRoot(const AppPaths& paths);

// Run as root: the text that refuses the first of the manager's paths that someone else can
// change; "" when every one passes, or when not run as root.
std::string rootRefusalForManager(const AppPaths& paths);

// The same for trelbackup: its own executable and the paths the command writes to.
std::string rootRefusalForTool(const std::string& executable, const std::vector<std::string>& writtenPaths);

} // namespace trel
