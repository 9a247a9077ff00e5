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

void ServerLauncher::report(const ServerEvent& event) const
{
    if (m_hooks.serverEvent) {
        m_hooks.serverEvent(event);
    }
}

std::chrono::steady_clock::time_point ServerLauncher::now() const
{
    return m_hooks.now ? m_hooks.now() : std::chrono::steady_clock::now();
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
        ServerEvent failed;
        failed.kind = ServerEvent::Kind::LaunchFailed;
        failed.error = launched.errorText;
        report(failed);
        if (m_hooks.showMessage) {
            m_hooks.showMessage(launched.errorText);
        }
        return;
    }
    m_exehandle = launched.pid;
    m_launchedAt = now();
    m_lastUnexpectedEnd = {};
    endCrashLoopEpisode(); // a start by the user begins afresh
    ServerEvent started;
    started.pid = launched.pid;
    started.commandLine = serverProgram() + commandLine;
    report(started);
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
    reapEndedChildren();
    if (m_exehandle != 0 && now() - m_launchedAt >= quickEndLimit && m_processes.running(m_exehandle)) {
        endCrashLoopEpisode(); // this one has stayed up
    }
    if (m_processes.processExists(platform::serverExecutableName)) {
        return;
    }
    const std::string commandLine = watchdogCommandLine(m_info.webport, m_info.port);
    const platform::LaunchResult launched
        = m_processes.launch(serverProgram(), splitCommandLine(commandLine), m_paths.managerFolder);
    ServerEvent event;
    if (!launched.launched()) {
        event.kind = ServerEvent::Kind::LaunchFailed;
        event.error = launched.errorText;
        report(event);
        return;
    }
    m_exehandle = launched.pid;
    m_launchedAt = now();
    event.kind = ServerEvent::Kind::Relaunched;
    event.pid = launched.pid;
    event.commandLine = serverProgram() + commandLine;
    event.exit = m_lastUnexpectedEnd;
    event.inCrashLoop = m_crashLoopReported;
    m_lastUnexpectedEnd = {};
    report(event);
}

void ServerLauncher::StopServer()
{
    endServerForRelaunch();
    m_lastUnexpectedEnd = {};
    endCrashLoopEpisode();
    setWatchdog(false);
}

void ServerLauncher::endServerForRelaunch()
{
    if (m_exehandle != 0) {
        m_processes.terminate(m_exehandle);
        m_stopping.insert(m_exehandle);
        ServerEvent stopped;
        stopped.kind = ServerEvent::Kind::Stopped;
        stopped.pid = m_exehandle;
        report(stopped);
        m_lastStopped = m_exehandle;
        m_exehandle = 0;
    }
}

void ServerLauncher::endCrashLoopEpisode()
{
    m_quickEnds = 0;
    m_crashLoopReported = false;
}

void ServerLauncher::serverEnded(const platform::ExitInfo& exit)
{
    ServerEvent ended;
    ended.kind = ServerEvent::Kind::Ended;
    ended.pid = exit.pid;
    ended.exit = exit;
    // Only the server the watchdog looks after can end unexpectedly; one that was asked to end,
    // or an older one already replaced, is merely noted.
    ended.unexpected = m_stopping.erase(exit.pid) == 0 && exit.pid == m_exehandle && m_watchdogEnabled;
    report(ended);
    if (!ended.unexpected) {
        return;
    }
    m_lastUnexpectedEnd = exit;
    if (now() - m_launchedAt >= quickEndLimit) {
        endCrashLoopEpisode();
        return;
    }
    ++m_quickEnds;
    if (m_quickEnds < crashLoopEnds || m_crashLoopReported) {
        return;
    }
    m_crashLoopReported = true;
    ServerEvent loop;
    loop.kind = ServerEvent::Kind::CrashLoop;
    loop.pid = exit.pid;
    loop.quickEnds = m_quickEnds;
    loop.webport = m_info.webport;
    loop.port = m_info.port;
    // The server is gone, so whoever listens on its ports now is another program.
    for (const int port : {m_info.webport, m_info.port}) {
        if (auto holder = m_processes.portListener(port)) {
            loop.heldPort = port;
            loop.holder = holder;
            break;
        }
    }
    report(loop);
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
    for (const platform::ExitInfo& exit : m_processes.takeEnded()) {
        serverEnded(exit);
    }
    for (const int group : m_processes.takeKilled()) {
        ServerEvent killed;
        killed.kind = ServerEvent::Kind::Killed;
        killed.pid = group;
        report(killed);
    }
}

} // namespace trel::server
