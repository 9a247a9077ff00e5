#include "server/ServerLauncher.h"

#include "core/SettingsRecords.h"
#include "core/TSetupIni.h"
#include "server/CommandLines.h"

namespace trel::server {

namespace {

// Busy cursor for a scope, switched off again also when an error leaves it.
class BusyScope
{
public:
    explicit BusyScope(const std::function<void(bool)>& setBusy)
        : m_setBusy(setBusy)
    {
        if (m_setBusy) {
            m_setBusy(true);
        }
    }
    ~BusyScope()
    {
        if (m_setBusy) {
            m_setBusy(false);
        }
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    const std::function<void(bool)>& m_setBusy;
};

} // namespace

ServerLauncher::ServerLauncher(const AppPaths& paths,
                               ProcessApi& processes,
                               FirstStartApi& firstStart,
                               LauncherHooks hooks)
    : m_paths(paths)
    , m_processes(processes)
    , m_firstStart(firstStart)
    , m_hooks(std::move(hooks))
{
}

std::string ServerLauncher::serverProgram() const
{
    return m_paths.managerFolder + platform::serverExecutableName;
}

void ServerLauncher::GetServerInfor()
{
    const PortSetupRecord stored = PortSetupRecord::read(TSetupIni(m_paths.iniFileName()));
    m_info.webport = stored.webport;
    m_info.port = stored.port;
    m_info.webworkcount = stored.webworkcount;
    m_info.serverip = stored.serverip;
    m_info.isfirstrun = stored.isfirstrun;
}

void ServerLauncher::SetServerInfor(bool isfirstrun, const std::string& serverip)
{
    TSetupIni ini(m_paths.iniFileName());
    PortSetupRecord::writeFirstStart(ini, isfirstrun, serverip);
}

void ServerLauncher::setWatchdog(bool enabled)
{
    m_watchdogEnabled = enabled;
    if (m_hooks.setWatchdogEnabled) {
        m_hooks.setWatchdogEnabled(enabled);
    }
}

void ServerLauncher::ServerStartExecute()
{
    if (m_shutDown) {
        return; // the manager is ending: nothing starts again
    }
    if (m_held) {
        if (m_hooks.showMessage) {
            m_hooks.showMessage(heldMessage);
        }
        return;
    }
    const std::string commandLine = startCommandLine(m_info.webport, m_info.port, m_info.webworkcount);
    const platform::LaunchResult launched
        = m_processes.launch(serverProgram(), splitCommandLine(commandLine), m_paths.managerFolder);
    if (!launched.launched()) {
        if (m_hooks.showMessage) {
            m_hooks.showMessage(launched.errorText);
        }
        return;
    }
    m_exehandle = launched.pid;
    setWatchdog(true);

    if (m_info.isfirstrun) {
        runFirstStart(); // a settings write error ends the start here
    }

    m_TrelServerStatus = 1;
    if (m_hooks.showServerStatus) {
        m_hooks.showServerStatus();
    }
    GetServerInfor();
    if (m_hooks.openBrowser) {
        m_hooks.openBrowser("http://" + m_info.serverip + ":" + std::to_string(m_info.webport));
    }
}

// The request goes out only once the just-launched server accepts connections, and the first
// start counts as done only when the server answered it; otherwise the next start tries again.
// A server launched on another web port can never answer at the request's fixed port: there the
// request is sent once and the first start recorded whatever its outcome.
void ServerLauncher::runFirstStart()
{
    const std::string address = m_firstStart.GetLocalIP();
    const bool fixedPort = m_info.webport == firstStartWebport;
    bool sent = false;
    bool answered = false;
    {
        BusyScope busy(m_hooks.setBusy);
        const int server = m_exehandle;
        // Waiting makes sense only when the server was launched on the request's fixed port;
        // otherwise it would never open and every start would hang for the whole limit.
        const bool ready = !fixedPort
            || m_firstStart.waitForPort(firstStartHost, firstStartWebport, firstStartReadyLimit, [this, server] {
                   return m_processes.running(server) && !exitPending();
               });
        if (ready && !exitPending()) {
            sent = true;
            answered
                = m_firstStart
                      .UpdateForSetIni(firstStartUrl, address, firstStartWebport, firstStartPort, firstStartMaxFileSize)
                      .answered;
        }
    }
    if (answered || (sent && !fixedPort)) {
        SetServerInfor(false, address);
    }
}

void ServerLauncher::TimisrunTimer()
{
    if (m_shutDown || m_held) {
        return;
    }
    if (m_processes.processExists(platform::serverExecutableName)) {
        return;
    }
    const std::string commandLine = watchdogCommandLine(m_info.webport, m_info.port);
    const platform::LaunchResult launched
        = m_processes.launch(serverProgram(), splitCommandLine(commandLine), m_paths.managerFolder);
    if (launched.launched()) {
        m_exehandle = launched.pid;
    }
}

void ServerLauncher::StopServer()
{
    if (m_exehandle != 0) {
        m_processes.terminate(m_exehandle);
        m_lastStopped = m_exehandle;
        m_exehandle = 0;
    }
    setWatchdog(false);
}

void ServerLauncher::shutdown()
{
    m_shutDown = true;
    StopServer();
}

bool ServerLauncher::exitPending() const
{
    return m_shutDown || (m_hooks.exitPending && m_hooks.exitPending());
}

void ServerLauncher::ServerEndExecute()
{
    StopServer();
    m_TrelServerStatus = 0;
    if (m_hooks.showServerStatus) {
        m_hooks.showServerStatus();
    }
}

bool ServerLauncher::waitForServerGone(std::chrono::milliseconds limit)
{
    return m_lastStopped == 0 || m_processes.waitGone(m_lastStopped, limit);
}

bool ServerLauncher::anyServerProcess()
{
    return m_processes.processExists(platform::serverExecutableName);
}

void ServerLauncher::reapEndedChildren()
{
    m_processes.reapEndedChildren();
}

} // namespace trel::server
