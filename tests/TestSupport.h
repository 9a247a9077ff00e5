#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace trel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the scope.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path()/relative
    std::string file(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// A loopback socket that listens but never accepts: a connection completes in the kernel, the
// request is buffered, and no byte ever comes back (a server that hangs). Port 0 takes a free
// one. Throws when the port cannot be had.
class SilentListener
{
public:
    explicit SilentListener(int port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return m_port; }
    // Connections made to it so far (taken off the queue).
    int connections();

private:
    int m_fd = -1;
    int m_port = 0;
};

// Polls `condition` (without running an event loop) until it holds (true) or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Folder of the built programs (trelgridmanage, trelnode, trelbackup).
std::string binDir();

} // namespace trel::test
