#pragma once

#include "core/AppPaths.h"
#include "core/ServerControl.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"
#include "server/ServerEvents.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace trel::server {

// Shown when the server is asked to start while a backup or a restore holds it stopped.
inline constexpr const char* heldMessage = "正在备份或恢复数据，完成后会自动启动服务器。";

// The PortSetup values the main window keeps in memory (Fwebport, Fport, Fwebworkcount,
// Fserverip, Fisfirstrun); a launch always uses these, as of the last GetServerInfor.
struct ServerInfo
{
    int32_t webport = 10506;
    int32_t port = 10505;
    int32_t webworkcount = 1000;
    std::string serverip = "localhost";
    bool isfirstrun = true;
};

// What the launcher asks of the main window. Every hook may be left empty.
struct LauncherHooks
{
    std::function<void(bool)> setWatchdogEnabled; // start/stop the 10000 ms Timisrun timer
    std::function<void()> showServerStatus; // TFrmMain::ShowServerStatus
    std::function<void(const std::string&)> openBrowser;
    std::function<void(const std::string&)> showMessage; // plain message box (launch failure text)
    std::function<void(bool)> setBusy; // busy cursor on/off while the first start waits for the server
    // True when the close message has arrived while the user-interface thread is busy (a wait
    // polls it to stop early).
    std::function<bool()> exitPending;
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
// widgets. Runs on the UI thread.
//
// Stopped: TrelServerStatus 0, watchdog off. Running: TrelServerStatus 1, watchdog on.
class ServerLauncher : public ServerControl
{
public:
    ServerLauncher(const AppPaths& paths, ProcessApi& processes, FirstStartApi& firstStart, LauncherHooks hooks);

    // Reads section PortSetup of the settings file into info().
    void GetServerInfor();
    // Writes isfirstrun, then serverip, to section PortSetup. Throws trel::Error when the file
    // cannot be written.
    void SetServerInfor(bool isfirstrun, const std::string& serverip);

    // Launches the server with the start command line; on success enables the watchdog, runs the
    // first start when due, marks the server running, shows the status, re-reads the settings
    // and opens the front page. A launch failure shows the system's error text and changes
    // nothing else. A settings write error of the first start propagates (trel::Error).
    void ServerStartExecute() override;
    // StopServer, then marks the server stopped and shows the status.
    void ServerEndExecute() override;
    // Watchdog tick: relaunches the server with the watchdog command line when no process of
    // its name is present. Changes nothing else.
    void TimisrunTimer();
    // Asks the launched server to end (if any), forgets it and switches the watchdog off.
    void StopServer();
    // Asks the launched server's process group to end (if any) and forgets it, leaving the rest
    // of the state as it is: while running, the watchdog starts a new server at its next tick.
    void endServerForRelaunch();

    // Waits, at most `limit`, until the server process stopped last has ended. True when none is left.
    bool waitForServerGone(std::chrono::milliseconds limit) override;
    // True while any process with the server's name is present (as the watchdog tests it).
    bool anyServerProcess() override;
    // A start asked for while held is refused with a message.
    void holdStopped(bool held) override { m_held = held; }
    // The manager is ending: stops the server and from now on starts nothing, whoever asks
    // (a dialog finishing its work, the watchdog, a start-up step still running).
    void shutdown();
    bool isShutDown() const { return m_shutDown; }
    // Collects ended children and reports how they ended; the main window calls it on SIGCHLD.
    void reapEndedChildren();

    int exehandle() const { return m_exehandle; }
    int TrelServerStatus() const { return m_TrelServerStatus; }
    bool watchdogEnabled() const { return m_watchdogEnabled; }
    const ServerInfo& info() const { return m_info; }

    // <manager folder>/trelnode
    std::string serverProgram() const;

private:
    void setWatchdog(bool enabled);
    void report(const ServerEvent& event) const;
    std::chrono::steady_clock::time_point now() const;
    void serverEnded(const platform::ExitInfo& exit);
    void endCrashLoopEpisode();
    void runFirstStart();
    bool exitPending() const;

    AppPaths m_paths;
    ProcessApi& m_processes;
    FirstStartApi& m_firstStart;
    LauncherHooks m_hooks;

    ServerInfo m_info;
    int m_exehandle = 0;
    int m_TrelServerStatus = 0;
    bool m_watchdogEnabled = false;
    int m_lastStopped = 0;
    bool m_shutDown = false;
    bool m_held = false;

    std::set<int> m_stopping; // asked to end, not yet reaped
    std::chrono::steady_clock::time_point m_launchedAt {};
    platform::ExitInfo m_lastUnexpectedEnd; // of the server the watchdog will replace
    int m_quickEnds = 0;
    bool m_crashLoopReported = false;
};

} // namespace trel::server
