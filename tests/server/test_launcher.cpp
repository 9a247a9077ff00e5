/*
 * Tests ServerLauncher against fake processes and a fake first-start sender, with no real server
 * involved. The fixture builds the installation paths in a temporary folder. It gives the two
 * fakes and the hooks one shared Events list, so launches, waits, requests and UI effects land in
 * a single ordered record. Server events are collected apart and turned into log lines and desktop
 * notices. The launcher's clock is the fixture's `clock`, moved by at(). Tests drive the launcher
 * as the UI would: ServerStartExecute, ServerEndExecute, the watchdog tick TimisrunTimer, and
 * reapEndedChildren once a fake process has ended.
 */
#include "server/ServerLauncher.h"

#include "TestSupport.h"
#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "fakes/Fakes.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

using namespace trel;
using namespace trel::server;
using namespace std::chrono_literals;

namespace {

using test::Events;
using test::FakeFirstStart;
using test::FakeProcesses;

// Member order matters here: `dir` must be built before `paths`, and `events` before the two fakes
// that keep it, because the constructor's initialisers use them in that order.
class Launcher : public ::testing::Test
{
protected:
    Launcher()
        : paths(AppPaths::forExecutable(dir.file("Srv/bin/trelgridmanage"), ""))
        , processes(events)
        , firstStart(events)
    {
        // The settings file is written in this folder;
        // SettingsWriteErrorEndsTheStartAfterTheRequest makes it read-only to make that write
        // fail.
        std::filesystem::create_directories(paths.managerFolder);
        LauncherHooks hooks;
        hooks.setWatchdogEnabled = [this](bool on) { events.push_back(on ? "watchdog on" : "watchdog off"); };
        // The status is read when the hook fires, so "status 1" records the value the launcher
        // already holds at that moment, not a value passed in.
        hooks.showServerStatus = [this] { events.push_back("status " + std::to_string(launcher->TrelServerStatus())); };
        hooks.openBrowser = [this](const std::string& url) { events.push_back("browser " + url); };
        hooks.showMessage = [this](const std::string& text) { events.push_back("message " + text); };
        hooks.setBusy = [this](bool on) { events.push_back(on ? "busy on" : "busy off"); };
        hooks.serverEvent = [this](const ServerEvent& event) { serverEvents.push_back(event); };
        // The launcher takes its time only from here, so crash-loop windows follow at() and not
        // the wall clock.
        hooks.now = [this] { return clock; };
        // Built last and in place because the hooks above capture `this` and reach `launcher`;
        // they are called only after this line has run.
        launcher.emplace(paths, processes, firstStart, hooks);
        // Reads the settings into memory. Tests that write settings afterwards call it again,
        // since a launch uses the values read last.
        launcher->GetServerInfor();
    }

    void writeSettings(const std::string& key, const std::string& value)
    {
        TSetupIni(paths.iniFileName()).WriteString(ini::PortSetup, key, value);
    }
    std::string readSetting(const std::string& key) const
    {
        // "<absent>" tells a missing key apart from an empty value.
        return TSetupIni(paths.iniFileName()).ReadString(ini::PortSetup, key, "<absent>");
    }
    // The launch through the fake; the state of a fresh window otherwise.
    void startAndClearEvents()
    {
        launcher->ServerStartExecute();
        events.clear();
    }

    test::TempDir dir;
    AppPaths paths;
    Events events;
    FakeProcesses processes;
    FakeFirstStart firstStart;
    std::optional<ServerLauncher> launcher;
    std::vector<ServerEvent> serverEvents;
    std::chrono::steady_clock::time_point clock {};

    // Sets an absolute time counted from the zero time point, not a step forward; at(120s) means
    // 120 s after zero.
    void at(std::chrono::seconds time) { clock = std::chrono::steady_clock::time_point {} + time; }
    // The server launched last ends as given and the manager hears of it.
    void serverEnds(int exitCode, int signal = 0)
    {
        // The fake must end first: reapEndedChildren only reports what the fake already lists as
        // ended, and it adds the ServerEvents.
        processes.end(launcher->exehandle(), exitCode, signal);
        launcher->reapEndedChildren();
    }
    std::vector<ServerEvent> eventsOf(ServerEvent::Kind kind) const
    {
        std::vector<ServerEvent> out;
        for (const auto& e : serverEvents) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The bodies of the desktop notices the events so far give, in order.
    std::vector<std::string> noticeBodies() const
    {
        std::vector<std::string> out;
        for (const auto& e : serverEvents) {
            // Events that give no notice yield an empty optional and are skipped. Each body is
            // prefixed with its summary, as in "summary: body".
            if (const auto notice = noticeFor(e)) {
                out.push_back(notice->summary + ": " + notice->body);
            }
        }
        return out;
    }
};

// The full argument list of a user start. A watchdog relaunch passes only webport, port and
// administrator (see WatchdogTick).
const std::vector<std::string> defaultStartArguments
    = {"run", "../app/lua/libs/start.lua", "webport=10506", "port=10505", "webworkcount=1000", "administrator"};

} // namespace

TEST_F(Launcher, FirstStartWithoutSettingsFile)
{
    launcher->ServerStartExecute();

    ASSERT_EQ(processes.launches.size(), 1u);
    EXPECT_EQ(processes.launches[0].program, paths.managerFolder + "trelnode");
    EXPECT_EQ(processes.launches[0].arguments, defaultStartArguments);
    EXPECT_EQ(processes.launches[0].workingDirectory, paths.managerFolder);

    // With no settings file, the server is launched and watched before the first-start work. The
    // request is sent between "busy on" and "busy off", after waiting on localhost's web port.
    // Only then is the status shown and the browser opened, at the address the fake's "ip" gave.
    const Events expected = {"launch",
                             "watchdog on",
                             "ip",
                             "busy on",
                             "wait localhost:10506 15000",
                             "request",
                             "busy off",
                             "status 1",
                             "browser http://192.0.2.7:10506"};
    EXPECT_EQ(events, expected);
    ASSERT_EQ(firstStart.requests.size(), 1u);
    const auto& request = firstStart.requests[0];
    EXPECT_EQ(request.url, "http://localhost:10506/route.lua");
    EXPECT_EQ(request.serverip, "192.0.2.7");
    EXPECT_EQ(request.webport, 10506);
    EXPECT_EQ(request.port, 10505);
    EXPECT_EQ(request.maxfilesize, 128);
    // The wait gives up early once the launched server has gone.
    EXPECT_EQ(processes.askedRunning, std::vector<int> {4242});

    EXPECT_EQ(readSetting(ini::isfirstrun), "0");
    EXPECT_EQ(readSetting(ini::serverip), "192.0.2.7");
    const std::string file = test::readFile(paths.iniFileName());
    // isfirstrun is written before serverip, so it comes first in the file.
    EXPECT_LT(file.find("isfirstrun"), file.find("serverip"));

    EXPECT_EQ(launcher->exehandle(), 4242);
    EXPECT_EQ(launcher->TrelServerStatus(), 1);
    EXPECT_TRUE(launcher->watchdogEnabled());
    EXPECT_FALSE(launcher->info().isfirstrun);
    EXPECT_EQ(launcher->info().serverip, "192.0.2.7");

    // Done once: the next start sends nothing.
    launcher->ServerEndExecute();
    // isfirstrun is now false in memory, so this start sends no request.
    launcher->ServerStartExecute();
    EXPECT_EQ(firstStart.requests.size(), 1u);
}

// The first start only counts once the server answered; until then every start tries again and
// the settings file is left as it was.
TEST_F(Launcher, FirstStartWithoutAnswerIsRetriedAtTheNextStart)
{
    struct Case
    {
        bool portReady;
        bool answered;
        size_t requests;
    };
    // The first case never sees the port ready and sends nothing. The second sends the request but
    // gets no answer. Neither counts, so the browser falls back to localhost, since no serverip is
    // stored.
    for (const Case c : {Case {false, false, 0}, Case {true, false, 1}}) {
        SCOPED_TRACE(c.portReady);
        firstStart.requests.clear();
        firstStart.portReady = c.portReady;
        firstStart.answered = c.answered;

        launcher->ServerStartExecute();
        EXPECT_EQ(firstStart.requests.size(), c.requests);
        EXPECT_EQ(readSetting(ini::isfirstrun), "<absent>");
        EXPECT_EQ(readSetting(ini::serverip), "<absent>");
        EXPECT_TRUE(launcher->info().isfirstrun);
        EXPECT_EQ(launcher->TrelServerStatus(), 1);
        EXPECT_EQ(events.back(), "browser http://localhost:10506");
        launcher->ServerEndExecute();
    }

    // Only a start whose request is answered records the first start.
    firstStart.portReady = true;
    firstStart.answered = true;
    launcher->ServerStartExecute();
    EXPECT_EQ(readSetting(ini::isfirstrun), "0");
    EXPECT_EQ(events.back(), "browser http://192.0.2.7:10506");
}

TEST_F(Launcher, FirstStartOnAnotherWebPortSendsWithoutWaitingAndIsRecordedOnce)
{
    writeSettings(ini::webport, "10606");
    launcher->GetServerInfor();
    // The request still goes to the default port 10506 while the server itself listens on 10606.
    // Because of this the launcher sends without waiting on the port, and the browser then uses
    // 10606.
    firstStart.answered = false; // nothing listens on 10506 when the server runs on 10606
    launcher->ServerStartExecute();
    for (const auto& event : events) {
        EXPECT_NE(event.rfind("wait", 0), 0u) << "a server on 10606 never opens 10506: " << event;
    }
    ASSERT_EQ(firstStart.requests.size(), 1u);
    EXPECT_EQ(firstStart.requests[0].url, "http://localhost:10506/route.lua");
    EXPECT_EQ(firstStart.requests[0].webport, 10506);
    EXPECT_EQ(firstStart.requests[0].port, 10505);
    EXPECT_EQ(firstStart.requests[0].maxfilesize, 128);
    EXPECT_EQ(readSetting(ini::isfirstrun), "0");
    EXPECT_EQ(readSetting(ini::serverip), "192.0.2.7");
    EXPECT_EQ(events.back(), "browser http://192.0.2.7:10606");

    launcher->ServerEndExecute();
    launcher->ServerStartExecute();
    EXPECT_EQ(firstStart.requests.size(), 1u) << "the second start sends no first-start request";
}

TEST_F(Launcher, LaunchFailureShowsTheSystemTextAndChangesNothing)
{
    // The fake returns the system text for a missing file. Nothing after the "launch" event runs:
    // no pid, no watchdog, no settings file.
    processes.launchFails = true;
    launcher->ServerStartExecute();

    EXPECT_EQ(events, (Events {"launch", "message No such file or directory"}));
    EXPECT_EQ(launcher->exehandle(), 0);
    EXPECT_EQ(launcher->TrelServerStatus(), 0);
    EXPECT_FALSE(launcher->watchdogEnabled());
    EXPECT_TRUE(firstStart.requests.empty());
    EXPECT_FALSE(test::fileExists(paths.iniFileName()));
}

// A launch uses the values read last; the browser uses those re-read after the launch.
TEST_F(Launcher, LaunchUsesValuesInMemoryAndTheBrowserTheReReadOnes)
{
    writeSettings(ini::isfirstrun, "0");
    writeSettings(ini::webport, "8080");
    writeSettings(ini::port, "9090");
    writeSettings(ini::webworkcount, "50");
    writeSettings(ini::serverip, "srv.example");
    launcher->GetServerInfor();
    // Changed after the read: the launch below still passes 8080, and the re-read after it makes
    // the browser and info() use 7070.
    writeSettings(ini::webport, "7070");

    launcher->ServerStartExecute();
    EXPECT_EQ(
        processes.launches.back().arguments,
        (std::vector<std::string> {
            "run", "../app/lua/libs/start.lua", "webport=8080", "port=9090", "webworkcount=50", "administrator"}));
    EXPECT_EQ(events, (Events {"launch", "watchdog on", "status 1", "browser http://srv.example:7070"}));
    EXPECT_EQ(launcher->info().webport, 7070);

    // With no server present, the tick relaunches with the re-read 7070 and the watchdog's shorter
    // argument list.
    processes.serverPresent = false;
    launcher->TimisrunTimer();
    EXPECT_EQ(processes.launches.back().arguments,
              (std::vector<std::string> {"webport=7070", "port=9090", "administrator"}));
}

TEST_F(Launcher, StopTerminatesTheServerAndSwitchesTheWatchdogOff)
{
    startAndClearEvents();
    launcher->ServerEndExecute();

    EXPECT_EQ(processes.terminated, std::vector<int> {4242});
    EXPECT_EQ(events, (Events {"watchdog off", "status 0"}));
    EXPECT_EQ(launcher->exehandle(), 0);
    EXPECT_EQ(launcher->TrelServerStatus(), 0);
    EXPECT_FALSE(launcher->watchdogEnabled());
    // Waits on the pid that was terminated, which is why waitedFor holds 4242 even though
    // exehandle() is already 0.
    EXPECT_TRUE(launcher->waitForServerGone(100ms));
    EXPECT_EQ(processes.waitedFor, std::vector<int> {4242});

    // Without a server the stop still switches the watchdog off, and terminates nothing.
    events.clear();
    // The pid is already cleared, so terminated keeps its single entry.
    launcher->ServerEndExecute();
    EXPECT_EQ(processes.terminated.size(), 1u);
    EXPECT_EQ(events, (Events {"watchdog off", "status 0"}));
}

TEST_F(Launcher, NothingStoppedMeansNothingToWaitFor)
{
    // With no stopped server the wait returns true at once and asks the fake nothing.
    EXPECT_TRUE(launcher->waitForServerGone(100ms));
    EXPECT_TRUE(processes.waitedFor.empty());
}

// Any process called trelnode counts, also one the manager did not launch.
TEST_F(Launcher, AnyServerProcessLooksForTheServersName)
{
    for (const bool present : {false, true}) {
        processes.serverPresent = present;
        processes.lookedFor.clear();
        EXPECT_EQ(launcher->anyServerProcess(), present);
        EXPECT_EQ(processes.lookedFor, std::vector<std::string> {"trelnode"});
    }
}

// A backup or restore holds the server stopped: neither the start action nor the watchdog
// launches it until released.
TEST_F(Launcher, HeldStoppedNothingStartsTheServer)
{
    // Marking the first start done keeps the start free of first-start events, so the held start's
    // only event is the message; the tick adds none.
    writeSettings(ini::isfirstrun, "0");
    launcher->GetServerInfor();
    launcher->holdStopped(true);
    launcher->ServerStartExecute();
    launcher->TimisrunTimer();
    EXPECT_EQ(events, (Events {"message 正在备份或恢复数据，完成后会自动启动服务器。"}));
    EXPECT_TRUE(processes.launches.empty());
    EXPECT_EQ(launcher->TrelServerStatus(), 0);

    launcher->holdStopped(false);
    launcher->ServerStartExecute();
    EXPECT_EQ(processes.launches.size(), 1u);
    EXPECT_EQ(launcher->TrelServerStatus(), 1);
}

TEST_F(Launcher, WatchdogTick)
{
    struct Case
    {
        bool serverPresent;
        bool launchFails;
        size_t launches;
        int exehandle;
    };
    const Case cases[] = {
        {true, false, 0, 4242}, // a server runs: nothing happens
        {false, false, 1, 4243}, // none: relaunched, the new process is kept
        {false, true, 1, 4242}, // none and the launch fails: silently nothing
    };
    for (const auto& c : cases) {
        // Reset each round so the start always gets 4242 and a relaunch 4243, matching the
        // expected exehandle.
        processes.nextPid = 4242;
        processes.launchFails = false;
        startAndClearEvents();
        processes.launches.clear();
        firstStart.requests.clear();

        processes.serverPresent = c.serverPresent;
        processes.launchFails = c.launchFails;
        processes.lookedFor.clear();
        launcher->TimisrunTimer();

        EXPECT_EQ(processes.lookedFor, std::vector<std::string> {"trelnode"});
        ASSERT_EQ(processes.launches.size(), c.launches);
        if (c.launches) {
            EXPECT_EQ(processes.launches[0].program, paths.managerFolder + "trelnode");
            EXPECT_EQ(processes.launches[0].arguments,
                      (std::vector<std::string> {"webport=10506", "port=10505", "administrator"}));
            EXPECT_EQ(processes.launches[0].workingDirectory, paths.managerFolder);
        }
        EXPECT_EQ(launcher->exehandle(), c.exehandle);
        // The tick touches nothing else: no status, message, browser, request or watchdog change.
        EXPECT_EQ(events, (Events(c.launches, "launch")));
        EXPECT_TRUE(firstStart.requests.empty());
        EXPECT_EQ(launcher->TrelServerStatus(), 1);
        EXPECT_TRUE(launcher->watchdogEnabled());
        // Ending here lets the next case start from a stopped launcher.
        launcher->ServerEndExecute();
    }
}

// A settings file that cannot be written ends the start after the request: the server stays
// launched and watched, but it is not marked running and no browser opens.
TEST_F(Launcher, SettingsWriteErrorEndsTheStartAfterTheRequest)
{
    // Leaving out write permission on the folder makes the settings write fail after the
    // first-start request has already been answered.
    std::filesystem::permissions(paths.managerFolder,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                     | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
    try {
        launcher->ServerStartExecute();
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + paths.iniFileName());
    }
    // The list stops at "busy off": the error is thrown before the status and browser hooks run.
    EXPECT_EQ(events,
              (Events {"launch", "watchdog on", "ip", "busy on", "wait localhost:10506 15000", "request", "busy off"}));
    EXPECT_EQ(launcher->exehandle(), 4242);
    EXPECT_TRUE(launcher->watchdogEnabled());
    EXPECT_EQ(launcher->TrelServerStatus(), 0);
}

TEST(ServerEvents, ExitTexts)
{
    struct Case
    {
        int exitCode, signal;
        const char* text;
    } cases[] = {{0, 0, "退出码0"},
                 {3, 0, "退出码3"},
                 {-1, 9, "信号SIGKILL"},
                 {-1, 15, "信号SIGTERM"},
                 {-1, 11, "信号SIGSEGV"},
                 {-1, 0, "原因未知"}};
    for (const auto& c : cases) {
        platform::ExitInfo exit;
        exit.pid = 1;
        exit.exitCode = c.exitCode;
        exit.signal = c.signal;
        EXPECT_EQ(exitText(exit), c.text) << c.exitCode << " " << c.signal;
    }
}

// A server that ends although nobody stopped it: the end is logged as unexpected, and the
// watchdog's relaunch gives a notice with the cause.
TEST_F(Launcher, UnexpectedEndIsReportedWithTheRelaunch)
{
    // Marking the first start done keeps first-start events out of what this test counts.
    writeSettings(ini::isfirstrun, "0");
    launcher->GetServerInfor();
    launcher->ServerStartExecute();
    const int first = launcher->exehandle();
    at(120s); // long up: no crash loop
    // Not preceded by a stop, so the end is marked unexpected; the relaunch at the tick then
    // carries SIGKILL as its cause.
    serverEnds(-1, SIGKILL);
    launcher->TimisrunTimer();

    const auto ended = eventsOf(ServerEvent::Kind::Ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].pid, first);
    EXPECT_TRUE(ended[0].unexpected);
    EXPECT_EQ(logLine(ended[0]), "服务器已退出（PID 4242，信号SIGKILL）（非管理器停止）");
    const auto relaunched = eventsOf(ServerEvent::Kind::Relaunched);
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(relaunched[0].pid, 4243);
    EXPECT_EQ(logLine(relaunched[0]),
              "看门狗重新启动服务器（PID 4243）：" + paths.managerFolder
                  + "trelnode webport=10506 port=10505 administrator");
    EXPECT_EQ(noticeBodies(),
              std::vector<std::string> {"服务器已重新启动: 服务器意外退出（信号SIGKILL），已自动重新启动。"});
    EXPECT_TRUE(eventsOf(ServerEvent::Kind::CrashLoop).empty());
}

// A server stopped by the user ends as asked: no word to the user.
TEST_F(Launcher, StoppedServerEndsWithoutANotice)
{
    launcher->ServerStartExecute();
    const int pid = launcher->exehandle();
    launcher->ServerEndExecute();
    // The end comes after the stop, so it is logged as expected. The second reap, with the fake
    // listing the pid as killed, adds one Killed event; neither gives a notice.
    processes.end(pid, 0);
    launcher->reapEndedChildren();
    processes.killed = {pid};
    launcher->reapEndedChildren();

    const auto ended = eventsOf(ServerEvent::Kind::Ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].unexpected);
    ASSERT_EQ(eventsOf(ServerEvent::Kind::Stopped).size(), 1u);
    EXPECT_EQ(logLine(eventsOf(ServerEvent::Kind::Stopped)[0]), "停止服务器（PID 4242，已向进程组发送SIGTERM）");
    ASSERT_EQ(eventsOf(ServerEvent::Kind::Killed).size(), 1u);
    EXPECT_TRUE(noticeBodies().empty());
}

// Three ends within a minute of the launch are one crash loop: one notice (naming the program on
// the server's port), relaunches going on at the watchdog's pace without notices, and a new
// episode only after a server has stayed up for a minute.
TEST_F(Launcher, CrashLoopIsReportedOncePerEpisode)
{
    writeSettings(ini::isfirstrun, "0");
    launcher->GetServerInfor();
    // The fake reports a program holding the web port. The loop notice names it, and the port is
    // asked about once for the whole episode.
    processes.listener = platform::PortHolder {777, "nginx"};
    launcher->ServerStartExecute(); // t = 0
    for (int tick = 1; tick <= 4; ++tick) { // ends at 1, 11, 21, 31; relaunches at 10, 20, 30, 40
        // Each server ends 1 s after its launch: the first two ends give a relaunch notice, the
        // third gives the crash-loop notice instead, and the fourth relaunch at 40 gives none.
        at(std::chrono::seconds(10 * tick - 9));
        serverEnds(1);
        at(std::chrono::seconds(10 * tick));
        launcher->TimisrunTimer();
    }
    const std::string exited = "服务器已重新启动: 服务器意外退出（退出码1），已自动重新启动。";
    const std::string loop = "服务器反复退出: 服务器启动后不久已连续退出3次，仍每10秒重新启动一次。"
                             "端口10506已被其他程序占用：nginx（PID 777）。";
    EXPECT_EQ(noticeBodies(), (std::vector<std::string> {exited, exited, loop}));
    EXPECT_EQ(eventsOf(ServerEvent::Kind::Relaunched).size(), 4u) << "relaunches go on";
    EXPECT_EQ(processes.portsAsked, std::vector<int> {10506});

    // The server launched at 40 stays up: at the tick at 100 the episode is over.
    at(100s);
    launcher->TimisrunTimer();
    // Cleared so noticeBodies counts only the new episode: ends at 101, 111 and 121 again give two
    // relaunch notices and one loop notice.
    serverEvents.clear();
    for (int tick = 11; tick <= 13; ++tick) {
        at(std::chrono::seconds(10 * tick - 9));
        serverEnds(1);
        at(std::chrono::seconds(10 * tick));
        launcher->TimisrunTimer();
    }
    EXPECT_EQ(noticeBodies(), (std::vector<std::string> {exited, exited, loop}));
}
