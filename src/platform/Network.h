#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trel::platform {

// IPv4 addresses of this machine's own host name (gethostname into 64 bytes, then a resolver
// lookup restricted to IPv4), in resolver order, dotted decimal, duplicates removed. Nothing when
// the name cannot be resolved.
std::optional<std::vector<std::string>> hostIPv4Addresses();

// True when a TCP connection to host:port can be made within `timeoutMs`.
bool tcpPortAccepts(const std::string& host, int port, int timeoutMs);

// True when an HTTP server on 127.0.0.1:port answers "GET /" with a status line within
// `timeoutMs` (whatever the status). A refused connection, no answer in time, or an answer that
// is not HTTP is false. Blocks the calling thread for at most the time given.
bool httpAnswers(int port, int timeoutMs);

} // namespace trel::platform
