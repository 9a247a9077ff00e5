#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace trelnode {

// The two command lines the manager uses:
//   start:    run <script> webport=N port=N webworkcount=N administrator
//   watchdog: webport=N port=N administrator
// "run <script>" may only come first; the other arguments may come in any order.
struct Arguments
{
    std::string script; // empty without "run"
    int webport = 10506;
    int port = 10505;
    int webworkcount = 1000;
    bool administrator = false;
};

struct ArgumentError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// `args` excludes the program name. Throws ArgumentError naming the offending argument.
Arguments parseArguments(const std::vector<std::string>& args);

inline constexpr const char* Usage
    = "usage: trelnode [run SCRIPT] [webport=N] [port=N] [webworkcount=N] [administrator]";

} // namespace trelnode
