/*
 * Forwards the ProcessApi operations to ChildProcesses for the launched children, and to
 * /proc-reading helpers rooted at m_procRoot for lookups by name and port. The descriptor given to
 * setOutputFd is passed to each launch, so it applies only to launches made after it is set.
 */
#include "server/ProcessApi.h"

namespace trel::server {

SystemProcesses::SystemProcesses(std::string procRoot)
    : m_procRoot(std::move(procRoot))
{
}

platform::LaunchResult SystemProcesses::launch(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::string& workingDirectory)
{
    return m_children.launch(program, arguments, workingDirectory, m_outputFd);
}

void SystemProcesses::terminate(int pid)
{
    m_children.terminate(pid);
}

bool SystemProcesses::processExists(const std::string& name)
{
    // The pid found last is passed in as a hint; the new result, 0 when none was found, is kept as
    // the next call's hint.
    m_lastFound = platform::findProcess(name, m_procRoot, m_lastFound);
    return m_lastFound != 0;
}

bool SystemProcesses::running(int pid)
{
    return m_children.running(pid);
}

void SystemProcesses::reapEndedChildren()
{
    m_children.reapEnded();
}

bool SystemProcesses::waitGone(int pid, std::chrono::milliseconds limit)
{
    return m_children.waitGone(pid, limit);
}

std::vector<platform::ExitInfo> SystemProcesses::takeEnded()
{
    return m_children.takeEnded();
}

std::vector<int> SystemProcesses::takeKilled()
{
    return m_children.takeKilled();
}

std::optional<platform::PortHolder> SystemProcesses::portListener(int port)
{
    // Not limited to launched children: any process listening on the port is found through
    // m_procRoot.
    return platform::findPortListener(port, m_procRoot);
}

} // namespace trel::server
