#pragma once

#include "core/AppPaths.h"
#include "core/ServerControl.h"
#include "core/SettingsRecords.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"
#include "server/ServerEvents.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace trel::server {

// Shown when the server is asked to start while a backup or a restore holds it stopped.
inline constexpr const char* heldMessage = "正在备份或恢复数据，完成后会自动启动服务器。";

// What the launcher asks of the main window. Every hook may be left empty.
struct LauncherHooks
{
    std::function<void(bool)> setWatchdogEnabled; // start/stop the 10000 ms Timisrun timer
    std::function<void()> showServerStatus; // TFrmMain::ShowServerStatus
    std::function<void(const std::string&)> openBrowser;
    std::function<void(const std::string&)> showMessage; // plain message box (launch failure text)
    std::function<void(bool)> setBusy; // busy cursor on/off while the first start is under way
    // Runs `call` on the launcher's own (user-interface) thread, later, from the event loop; it may
    // be called from any thread. The first start hands its result back this way. Empty: `call`
    // runs at once on the calling thread (only for a launcher used from one thread).
    std::function<void(std::function<void()> call)> post;
    // What happens to the server (launches, ends, stops, crash loops), for the log and the notices.
    std::function<void(const ServerEvent&)> serverEvent;
    // The clock the crash-loop rule reads; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// A server that ends this soon after its launch counts towards a crash loop ...
inline constexpr std::chrono::seconds quickEndLimit {60};
// ... and this many such ends in a row are one (reported once; again only after a server has
// stayed up for quickEndLimit).
inline constexpr int crashLoopEnds = 3;

// The managed server's launcher and watchdog: the server state of the main window without its
// widgets. Lives on the user-interface thread; only the first start's wait and request run on a
// thread of their own, and their result comes back through LauncherHooks::post.
class ServerLauncher : public ServerControl
{
public:
    // Every state the launcher can be in; state() is the only record of it, and transitionTo()
    // the only place that changes it.
    enum class State {
        Stopped, // no server of ours is watched; TrelServerStatus 0, watchdog off
        // Launched and watched, not yet marked running: the first start is under way, or its
        // record could not be written. TrelServerStatus 0, watchdog on.
        Launched,
        Running, // TrelServerStatus 1, watchdog on
        Held, // stopped, and nothing starts the server until released (a backup or restore works)
        ShuttingDown, // the manager is ending: stopped, and nothing starts the server again
    };

    ServerLauncher(const AppPaths& paths, ProcessApi& processes, FirstStartApi& firstStart, LauncherHooks hooks);
    // Abandons a first start still under way and waits for its thread (its request gives way at
    // once).
    ~ServerLauncher() override;
    ServerLauncher(const ServerLauncher&) = delete;
    ServerLauncher& operator=(const ServerLauncher&) = delete;

    // Reads section PortSetup of the settings file into info().
    void GetServerInfor();
    // Writes isfirstrun, then serverip, to section PortSetup. Throws trel::Error when the file
    // cannot be written.
    void SetServerInfor(bool isfirstrun, const std::string& serverip);

    // Launches the server with the start command line; on success enables the watchdog. When the
    // first start is due, its wait and request run off this thread and the start goes on when
    // their result comes back (firstStartFinished); otherwise at once: marks the server running,
    // shows the status, re-reads the settings and opens the front page. A launch failure shows
    // the system's error text and changes nothing else. Ignored while a first start is under way.
    void ServerStartExecute() override;
    // StopServer, then shows the status.
    void ServerEndExecute() override;
    // Watchdog tick: relaunches the server with the watchdog command line when no process of
    // its name is present. Changes nothing else.
    void TimisrunTimer();
    // Asks the launched server to end (if any), forgets it, abandons a first start under way and
    // switches the watchdog off.
    void StopServer();
    // Asks the launched server's process group to end (if any) and forgets it, leaving the rest
    // of the state as it is: while running, the watchdog starts a new server at its next tick.
    void endServerForRelaunch();
    // After unattended work held a running server stopped: watches it again and launches it as
    // the watchdog does (its command line, no first start, no browser). Does nothing when the
    // launcher is not simply stopped (someone started it meanwhile, it is still held, the
    // manager is ending).
    void resumeAfterHold();

    // Waits, at most `limit`, until the server process stopped last has ended. True when none is left.
    bool waitForServerGone(std::chrono::milliseconds limit) override;
    // True while any process with the server's name is present (as the watchdog tests it).
    bool anyServerProcess() override;
    // Holding a server that runs stops it first. A start asked for while held is refused with a
    // message.
    void holdStopped(bool held) override;
    // The manager is ending: stops the server and from now on starts nothing, whoever asks
    // (a dialog finishing its work, the watchdog, a first start still under way).
    void shutdown();
    bool isShutDown() const { return m_state == State::ShuttingDown; }
    // Collects ended children and reports how they ended; the main window calls it on SIGCHLD.
    void reapEndedChildren();

    State state() const { return m_state; }
    int exehandle() const { return m_exehandle; }
    int TrelServerStatus() const { return m_state == State::Running ? 1 : 0; }
    bool watchdogEnabled() const { return m_state == State::Launched || m_state == State::Running; }
    // The server is running as the user asked, its first start is over, and neither a hold nor
    // the manager's end is in the way: the moment a check of the server's health applies.
    bool runningAndSettled() const { return m_state == State::Running; }
    // The first start's wait or request is under way.
    bool firstStartPending() const { return m_firstStartRun != nullptr; }
    const PortSetupRecord& info() const { return m_info; }

    // <manager folder>/trelnode
    std::string serverProgram() const;

private:
    struct FirstStartRun;

    void transitionTo(State next);
    void report(const ServerEvent& event) const;
    std::chrono::steady_clock::time_point now() const;
    void serverEnded(const platform::ExitInfo& exit);
    void endCrashLoopEpisode();
    void beginFirstStart();
    void firstStartFinished(const std::shared_ptr<FirstStartRun>& run, const std::string& address);
    void abandonFirstStart();
    void joinFirstStartThread();
    static std::string runFirstStart(FirstStartApi& api, const FirstStartRun& run, bool waitForServer);
    // Steps after a successful launch (and the first start): running, status, re-read, browser.
    void completeStart();

    AppPaths m_paths;
    ProcessApi& m_processes;
    FirstStartApi& m_firstStart;
    LauncherHooks m_hooks;

    PortSetupRecord m_info;
    State m_state = State::Stopped;
    int m_exehandle = 0;
    int m_lastStopped = 0;

    std::shared_ptr<FirstStartRun> m_firstStartRun; // the run under way, if any
    std::thread m_firstStartThread;

    std::set<int> m_stopping; // asked to end, not yet reaped
    std::chrono::steady_clock::time_point m_launchedAt {};
    platform::ExitInfo m_lastUnexpectedEnd; // of the server the watchdog will replace
    int m_quickEnds = 0;
    bool m_crashLoopReported = false;
};

} // namespace trel::server
