#pragma once

#include "platform/PortHolder.h"
#include "platform/Process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trel::server {

// The process operations the launcher and the watchdog need. The product uses SystemProcesses;
// tests pass a fake.
class ProcessApi
{
public:
    virtual ~ProcessApi() = default;

    // Starts `program` with `arguments` in `workingDirectory`, hidden (no terminal, stdin on
    // /dev/null, its output into the server log when there is one) in a process group of its
    // own. pid 0 and the system's error text when it cannot be started.
    virtual platform::LaunchResult
    launch(const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory)
        = 0;
    // Asks a launched process and its process group to end (SIGTERM, then SIGKILL after the
    // grace period); returns at once.
    virtual void terminate(int pid) = 0;
    // Is a process of this executable name present (any folder, any user)?
    virtual bool processExists(const std::string& name) = 0;
    // True while a launched process has not ended.
    virtual bool running(int pid) = 0;
    // Collects the launched processes that have ended; never blocks.
    virtual void reapEndedChildren() = 0;
    // Waits, at most `limit`, until a launched process has ended and is collected.
    virtual bool waitGone(int pid, std::chrono::milliseconds limit) = 0;
    // How the launched processes collected since the last call ended.
    virtual std::vector<platform::ExitInfo> takeEnded() = 0;
    // The process groups that outlived their grace and were killed since the last call.
    virtual std::vector<int> takeKilled() = 0;
    // The process listening on a TCP port, if any.
    virtual std::optional<platform::PortHolder> portListener(int port) = 0;
};

// The real processes of this machine.
class SystemProcesses : public ProcessApi
{
public:
    explicit SystemProcesses(std::string procRoot = "/proc");

    // Where launched programs write their standard output and error (-1: /dev/null). The
    // descriptor stays the caller's.
    void setOutputFd(int fd) { m_outputFd = fd; }

    platform::LaunchResult launch(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& workingDirectory) override;
    void terminate(int pid) override;
    bool processExists(const std::string& name) override;
    bool running(int pid) override;
    void reapEndedChildren() override;
    bool waitGone(int pid, std::chrono::milliseconds limit) override;
    std::vector<platform::ExitInfo> takeEnded() override;
    std::vector<int> takeKilled() override;
    std::optional<platform::PortHolder> portListener(int port) override;

private:
    std::string m_procRoot;
    int m_outputFd = -1;
    int m_lastFound = 0; // where the server's name was found last, looked at first next time
    platform::ChildProcesses m_children;
};

} // namespace trel::server
