#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel::server {

// Command line of a start: " run ../app/lua/libs/start.lua  webport=N port=N webworkcount=N administrator".
std::string startCommandLine(int32_t webport, int32_t port, int32_t webworkcount);

// Command line of a relaunch by the watchdog: " webport=N port=N administrator".
std::string watchdogCommandLine(int32_t webport, int32_t port);

// The arguments a command line passes: its words, split on runs of blanks.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

} // namespace trel::server
