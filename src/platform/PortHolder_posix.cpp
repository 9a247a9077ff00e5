/*
 * Finds the process listening on a TCP port in two passes over a proc-style tree. The tcp and tcp6
 * tables yield the inodes of listening sockets on that port, and each numeric entry's fd folder is
 * then searched for a link reading "socket:[inode]". The first process holding such a link wins,
 * and its comm name is read.
 */
#include "platform/PortHolder.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace trel::platform {

namespace {

constexpr const char* tcpListenState = "0A";

// Inodes of the sockets listening on `port` in one /proc/net/tcp-style table.
void listeningInodes(const std::string& table, int port, std::set<std::string>& inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Lines with fewer than ten fields are skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
              >> inode)) {
            continue;
        }
        // The local field is hex "address:port"; for example, "0100007F:1F90" gives port 0x1F90,
        // which is 8080.
        const auto colon = local.rfind(':');
        if (state != tcpListenState || colon == std::string::npos) {
            continue;
        }
        // A socket with inode "0" is skipped, since no fd link can point to it.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") {
            inodes.insert(inode);
        }
    }
}

std::string commOf(const std::string& procRoot, const std::string& pid)
{
    std::ifstream in(procRoot + "/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

std::optional<PortHolder> findPortListener(int port, const std::string& procRoot)
{
    std::set<std::string> inodes;
    listeningInodes(procRoot + "/net/tcp", port, inodes);
    listeningInodes(procRoot + "/net/tcp6", port, inodes);
    if (inodes.empty()) {
        return std::nullopt;
    }
    std::set<std::string> links;
    for (const auto& inode : inodes) {
        links.insert("socket:[" + inode + "]");
    }

    DIR* proc = ::opendir(procRoot.c_str());
    PortHolder found;
    // When procRoot cannot be opened, the loop does not run and pid stays 0.
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string fdFolder = procRoot + "/" + pid + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        while (dirent* fd = fds ? ::readdir(fds) : nullptr) {
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            // readlink does not add a terminator, so the length it returns bounds the text.
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && links.count(std::string(target, static_cast<std::size_t>(length))) != 0) {
                found.pid = std::atoi(pid.c_str());
                found.name = commOf(procRoot, pid);
                break;
            }
        }
        if (fds) {
            ::closedir(fds);
        }
        if (found.pid != 0) {
            break;
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    // When a listener exists but no readable fd matches, the result is present with pid 0 and an
    // empty name.
    return found;
}

} // namespace trel::platform
