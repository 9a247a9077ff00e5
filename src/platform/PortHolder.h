#pragma once

#include <optional>
#include <string>

namespace trel::platform {

struct PortHolder
{
    int pid = 0;
    std::string name; // the comm name of the process
};

// The process that listens on TCP `port` (IPv4 or IPv6), read from <procRoot>/net/tcp{,6} and the
// socket links under <procRoot>/<pid>/fd. Empty when nobody listens there, or when the listener's
// descriptors are not ours to read (pid 0 and an empty name then, when somebody does listen).
std::optional<PortHolder> findPortListener(int port, const std::string& procRoot = "/proc");

} // namespace trel::platform
