#include "server/ServerLauncher.h"

#include "core/SettingsRecords.h"
#include "core/TSetupIni.h"
#include "server/CommandLines.h"

#include <atomic>

namespace trel::server {

// Shared by the user-interface thread and the first start's thread. Either flag ends the wait;
// `abandoned` also ends the request in flight and drops the result.
struct ServerLauncher::FirstStartRun
{
    std::atomic<bool> abandoned {false}; // stopped, or the manager is ending
    std::atomic<bool> serverGone {false}; // the launched server ended: no use waiting for its port
};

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

ServerLauncher::~ServerLauncher()
{
    if (m_firstStartRun) {
        m_firstStartRun->abandoned = true;
    }
    joinFirstStartThread();
}

std::string ServerLauncher::serverProgram() const
{
    return m_paths.managerFolder + platform::serverExecutableName;
}

void ServerLauncher::GetServerInfor()
{
    m_info = PortSetupRecord::read(TSetupIni(m_paths.iniFileName()));
}

void ServerLauncher::SetServerInfor(bool isfirstrun, const std::string& serverip)
{
    TSetupIni ini(m_paths.iniFileName());
    PortSetupRecord::writeFirstStart(ini, isfirstrun, serverip);
}

void ServerLauncher::transitionTo(State next)
{
    // ShuttingDown is final: whatever finishes late (a dialog's work, a first start) finds the
    // manager ending and leaves it so.
    if (m_state == State::ShuttingDown) {
        next = State::ShuttingDown;
    }
    const bool watchdogWasOn = watchdogEnabled();
    m_state = next;
    // The timer follows the state; a stop switches it off also when it was off already.
    const bool watchdogOn = watchdogEnabled();
    if (m_hooks.setWatchdogEnabled && (watchdogOn != watchdogWasOn || next == State::Stopped)) {
        m_hooks.setWatchdogEnabled(watchdogOn);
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
    if (m_state == State::ShuttingDown || m_firstStartRun) {
        return; // the manager is ending, or a start is still under way
    }
    if (m_state == State::Held) {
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
    transitionTo(State::Launched);

    if (m_info.isfirstrun) {
        beginFirstStart(); // the start goes on in firstStartFinished
        return;
    }
    completeStart();
}

void ServerLauncher::completeStart()
{
    transitionTo(State::Running);
    if (m_hooks.showServerStatus) {
        m_hooks.showServerStatus();
    }
    GetServerInfor();
    if (m_hooks.openBrowser) {
        m_hooks.openBrowser("http://" + m_info.serverip + ":" + std::to_string(m_info.webport));
    }
}

// The machine's address, a bounded wait for the server's port and the request take seconds, so
// they run on a thread of their own and the window stays responsive. The wait only makes sense
// when the server was launched on the request's fixed port (elsewhere it would never open); the
// request is sent once either way, and whatever its outcome the first start is then recorded.
void ServerLauncher::beginFirstStart()
{
    joinFirstStartThread(); // an abandoned run before this one has ended by now, or soon will
    auto run = std::make_shared<FirstStartRun>();
    m_firstStartRun = run;
    if (m_hooks.setBusy) {
        m_hooks.setBusy(true);
    }
    if (m_hooks.showServerStatus) {
        m_hooks.showServerStatus(); // a start is under way
    }
    const bool waitForServer = m_info.webport == firstStartWebport;
    if (!m_hooks.post) {
        // No event loop to come back through: the run ends before the start returns.
        firstStartFinished(run, runFirstStart(m_firstStart, *run, waitForServer));
        return;
    }
    m_firstStartThread = std::thread([this, run, waitForServer] {
        std::string address = runFirstStart(m_firstStart, *run, waitForServer);
        m_hooks.post([this, run, address = std::move(address)] { firstStartFinished(run, address); });
    });
}

// The first start's own work, on its thread; gives the machine's address.
std::string ServerLauncher::runFirstStart(FirstStartApi& api, const FirstStartRun& run, bool waitForServer)
{
    const auto keepWaiting = [&run] { return !run.abandoned && !run.serverGone; };
    const std::string address = api.GetLocalIP();
    if (waitForServer && keepWaiting()) {
        api.waitForPort(firstStartHost, firstStartWebport, firstStartReadyLimit, keepWaiting);
    }
    if (!run.abandoned) {
        api.UpdateForSetIni(
            firstStartUrl, address, firstStartWebport, firstStartPort, firstStartMaxFileSize, &run.abandoned);
    }
    return address;
}

void ServerLauncher::firstStartFinished(const std::shared_ptr<FirstStartRun>& run, const std::string& address)
{
    if (run != m_firstStartRun) {
        return; // abandoned by a stop or the manager's end: nothing is recorded
    }
    m_firstStartRun.reset();
    joinFirstStartThread();
    if (m_hooks.setBusy) {
        m_hooks.setBusy(false);
    }
    SetServerInfor(false, address); // a settings write error ends the start here
    completeStart();
}

void ServerLauncher::abandonFirstStart()
{
    if (!m_firstStartRun) {
        return;
    }
    m_firstStartRun->abandoned = true;
    m_firstStartRun.reset();
    if (m_hooks.setBusy) {
        m_hooks.setBusy(false);
    }
}

void ServerLauncher::joinFirstStartThread()
{
    if (m_firstStartThread.joinable()) {
        m_firstStartThread.join();
    }
}

void ServerLauncher::TimisrunTimer()
{
    if (!watchdogEnabled()) {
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
    abandonFirstStart();
    m_lastUnexpectedEnd = {};
    endCrashLoopEpisode();
    transitionTo(m_state == State::Held ? State::Held : State::Stopped);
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

void ServerLauncher::resumeAfterHold()
{
    if (m_state != State::Stopped) {
        return;
    }
    transitionTo(State::Running);
    TimisrunTimer();
    if (m_hooks.showServerStatus) {
        m_hooks.showServerStatus();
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
    ended.unexpected = m_stopping.erase(exit.pid) == 0 && exit.pid == m_exehandle && watchdogEnabled();
    if (exit.pid == m_exehandle && m_firstStartRun) {
        m_firstStartRun->serverGone = true; // its port will not open now
    }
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
    transitionTo(State::ShuttingDown);
    StopServer();
}

void ServerLauncher::holdStopped(bool held)
{
    if (held) {
        if (m_state == State::Launched || m_state == State::Running) {
            ServerEndExecute();
        }
        transitionTo(State::Held);
    } else if (m_state == State::Held) {
        transitionTo(State::Stopped);
    }
}

void ServerLauncher::ServerEndExecute()
{
    StopServer();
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
