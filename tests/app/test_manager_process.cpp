// The manager and the stand-in server as real processes: single instance, the server's command
// lines, the watchdog, the first start, and the ends of both.
#include "ManagerHarness.h"
#include "TestSupport.h"
#include "core/TSetupIni.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;
using namespace trel::test;
using trel::test::readFile;
using trel::test::SilentListener;
using trel::test::TempDir;
using trel::test::writeFile;
namespace fs = std::filesystem;

namespace {

class ManagerProcess : public trel::test::ManagerRun
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(trel::test::fileExists(trel::test::binDir() + "/trelnode"));
        ManagerRun::SetUp();
    }
};

} // namespace

TEST_F(ManagerProcess, StartWatchdogAndExit)
{
    manager = inst.startManager();
    ASSERT_GT(manager, 0);

    // The start command line, from the manager's folder.
    std::vector<int> servers;
    ASSERT_TRUE(waitUntil(10s, [&] { return !(servers = serverProcesses(manager)).empty(); }));
    const int first = servers[0];
    const auto argv = commandLine(first);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(
        std::vector<std::string>(argv.begin() + 1, argv.end()),
        (std::vector<std::string> {
            "run", "../app/lua/libs/start.lua", "webport=10506", "port=10505", "webworkcount=1000", "administrator"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/cwd"), fs::path(inst.binFolder()));

    // The first start is recorded once the server has answered, and the browser opens there.
    ASSERT_TRUE(waitUntil(20s, [&] { return inst.urls().find("http://") != std::string::npos; }));
    trel::TSetupIni ini(inst.ini());
    EXPECT_FALSE(ini.ReadBool("PortSetup", "isfirstrun", true));
    const std::string address = ini.ReadString("PortSetup", "serverip", "");
    EXPECT_FALSE(address.empty());
    EXPECT_EQ(inst.urls(), "http://" + address + ":10506\n");
    EXPECT_NE(readFile(inst.dir.file("inst/app/lua/trelconfig.lua")).find(address), std::string::npos)
        << "the server was told its address";

    // A second manager in the same session ends at once and launches nothing.
    const int second = inst.startManager();
    EXPECT_EQ(waitExit(second, 5s), 0);
    EXPECT_EQ(serverProcesses(0), std::vector<int> {first});

    // The watchdog relaunches a killed server with its own command line, and reaps the old one.
    ::kill(first, SIGKILL);
    int relaunched = 0;
    ASSERT_TRUE(waitUntil(13s, [&] {
        const auto now = serverProcesses(manager);
        relaunched = now.empty() ? 0 : now[0];
        return relaunched != 0 && relaunched != first;
    }));
    const auto watchdogArgv = commandLine(relaunched);
    EXPECT_EQ(std::vector<std::string>(watchdogArgv.begin() + 1, watchdogArgv.end()),
              (std::vector<std::string> {"webport=10506", "port=10505", "administrator"}));
    ProcInfo old;
    EXPECT_TRUE(waitUntil(2s, [&] { return !readStat(first, old); })) << "the killed server was reaped";

    // The relaunched server is ready for its stop once it has said so (a signal before its
    // handler is set would end it by the signal, not by its own exit).
    const auto readyLines = [&] {
        const std::string text = readFile(inst.serverLog());
        size_t count = 0;
        for (size_t at = text.find("trelnode: web port"); at != std::string::npos;
             at = text.find("trelnode: web port", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(waitUntil(10s, [&] { return readyLines() >= 2; }));

    // SIGTERM is the close message: the manager stops its server and exits with 0.
    ::kill(manager, SIGTERM);
    EXPECT_EQ(waitExit(manager, 10s), 0);
    manager = 0;
    EXPECT_TRUE(waitUntil(2s, [&] { return serverProcesses(0).empty(); }));

    // The server log holds the server's output between the manager's events, in order.
    const std::string log = readFile(inst.serverLog());
    const std::string p1 = std::to_string(first), p2 = std::to_string(relaunched);
    size_t at = 0;
    for (const std::string& expected : {"启动服务器（PID " + p1 + "）：" + inst.binFolder() + "/trelnode run ",
                                        std::string("trelnode: web port 10506, business port 10505"),
                                        "服务器已退出（PID " + p1 + "，信号SIGKILL）（非管理器停止）",
                                        "看门狗重新启动服务器（PID " + p2 + "）：",
                                        "停止服务器（PID " + p2 + "，已向进程组发送SIGTERM）",
                                        "服务器已退出（PID " + p2 + "，退出码0）\n"}) {
        const auto found = log.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << " after offset " << at << " in\n" << log;
        at = found + expected.size();
    }
}

TEST_F(ManagerProcess, AutorunOffAndAServerOutlivingAKilledManager)
{
    writeFile(inst.ini(), "[BaseSetup]\nautorun=0\n");
    manager = inst.startManager();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(serverProcesses(0).empty()) << "autorun off launches nothing";
    EXPECT_EQ(::waitpid(manager, nullptr, WNOHANG), 0) << "the manager keeps running";

    // A server left behind by a killed manager does not hold the single-instance lock.
    writeFile(inst.ini(), "[BaseSetup]\nautorun=1\n[PortSetup]\nisfirstrun=0\n");
    ::kill(manager, SIGKILL);
    waitExit(manager, 5s);
    manager = inst.startManager();
    ASSERT_TRUE(waitUntil(10s, [&] { return !serverProcesses(manager).empty(); }));
    const int orphan = serverProcesses(manager)[0];
    ::kill(manager, SIGKILL);
    waitExit(manager, 5s);
    manager = 0;
    ASSERT_FALSE(serverProcesses(0).empty());

    manager = inst.startManager();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(::waitpid(manager, nullptr, WNOHANG), 0) << "the next manager starts despite the orphan";
    ::kill(orphan, SIGKILL);
}

// The close message in the states the manager can be in while its start sequence runs. Each row
// prepares the installation, waits until the manager is in the state, sends SIGTERM and expects
// exit code 0, no server left and none started after the exit.
namespace {

struct CloseCase
{
    const char* name;
    // Prepares the installation; may return a listener to keep alive while the manager runs.
    std::function<std::unique_ptr<SilentListener>(Installation&)> prepare;
    // True once the manager is in the state (it has had time to open its box, or is waiting).
    std::function<bool(int manager)> inState;
};

void useHelperAsServer(Installation& inst)
{
    const fs::path server = fs::path(inst.binFolder()) / "trelnode";
    fs::remove(server);
    fs::copy_file(TRELNODE_HELPER, server);
}

bool settled(int)
{
    std::this_thread::sleep_for(2s); // the box opens at once; give the manager time to reach it
    return true;
}

const CloseCase closeCases[] = {
    {"launch failure box",
     [](Installation& inst) {
         fs::permissions(fs::path(inst.binFolder()) / "trelnode", fs::perms::owner_read | fs::perms::owner_write);
         return std::unique_ptr<SilentListener>();
     },
     settled},
    {"unreadable picture box",
     [](Installation& inst) {
         writeFile(inst.binFolder() + "/side.png", "not a picture");
         writeFile(inst.ini(), "[Ini]\nMainLeft=side.png\n");
         return std::unique_ptr<SilentListener>();
     },
     settled},
    {"first start waiting for the server's port",
     [](Installation& inst) {
         useHelperAsServer(inst); // never opens a port: the first start waits up to 15 s
         return std::unique_ptr<SilentListener>();
     },
     [](int manager) {
         std::this_thread::sleep_for(2s);
         return !serverProcesses(manager).empty();
     }},
    {"first-start request waiting for an answer",
     [](Installation& inst) {
         useHelperAsServer(inst);
         return std::make_unique<SilentListener>(10506); // accepts, never answers: the request waits 60 s
     },
     [](int manager) {
         std::this_thread::sleep_for(3s);
         return !serverProcesses(manager).empty();
     }},
};

} // namespace

TEST_F(ManagerProcess, CloseMessageInEveryStartState)
{
    for (const CloseCase& row : closeCases) {
        SCOPED_TRACE(row.name);
        Installation fresh;
        const auto listener = row.prepare(fresh);
        manager = fresh.startManager();
        ASSERT_GT(manager, 0);
        ASSERT_TRUE(row.inState(manager));
        ASSERT_EQ(::waitpid(manager, nullptr, WNOHANG), 0) << "the manager is still running in the state";

        const auto sent = std::chrono::steady_clock::now();
        ::kill(manager, SIGTERM);
        const int code = waitExit(manager, 15s);
        const auto took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        std::cout << "[          ] " << row.name << ": exit " << code << " after " << took.count() << " ms\n";
        EXPECT_EQ(code, 0) << readFile(fresh.dir.file("manager.log"));
        if (code == -1) {
            ::kill(manager, SIGKILL);
            waitExit(manager, 5s);
        }
        manager = 0;
        // Nothing left and nothing started after the exit (a late start would show up here).
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(serverProcesses(0).empty());
        killAll(serverProcesses(0));
    }
}

namespace {

// Every path below `folder` but the manager's own output.
std::vector<std::string> entriesBelow(const std::string& folder)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() != "manager.log") {
            entries.push_back(entry.path().string());
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct RefusalCase
{
    const char* name;
    // Makes one path of the installation changeable by others; returns that path.
    std::function<std::string(const Installation&)> spoil;
    std::vector<std::string> env;
    bool boxShown; // ended by the close message while its box is up
};

std::string groupWritable(const std::string& path)
{
    fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
    return path;
}

} // namespace

TEST_F(ManagerProcess, RootRefusesAnInstallationOthersCanChange)
{
    ASSERT_EQ(::geteuid(), 0u) << "the refusal is root's";
    const auto bin = [](const Installation& i) { return groupWritable(i.binFolder()); };
    const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
    const RefusalCase cases[] = {
        {"bin/, no display", bin, noDisplay, false},
        {"bin/, the box ended by the close message", bin, {"DISPLAY=:97", "WAYLAND_DISPLAY="}, true},
        {"bin/, a display that cannot be reached",
         bin,
         {"DISPLAY=:197", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"},
         false},
        {"the server's code",
         [](const Installation& i) { return groupWritable(i.dir.file("inst/app/lua/libs/start.lua")); },
         noDisplay,
         false},
        {"the backup folder the settings name",
         [](const Installation& i) {
             fs::create_directories(i.dir.file("backups"));
             writeFile(i.ini(), "[DataBack]\nBackPath=" + i.dir.file("backups") + "\n");
             return groupWritable(i.dir.file("backups"));
         },
         noDisplay,
         false},
        {"the state folder of another user",
         [](const Installation& i) {
             fs::create_directories(i.dir.file("state"));
             EXPECT_EQ(::chown(i.dir.file("state").c_str(), 65534, 65534), 0);
             return i.dir.file("state");
         },
         noDisplay,
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Installation fresh;
        const std::string spoilt = row.spoil(fresh);
        const auto before = entriesBelow(fresh.dir.path());
        const auto stderrHasReason = [&] {
            const std::string text = readFile(fresh.dir.file("manager.log"));
            return text.find("：" + spoilt + "（") != std::string::npos && text.find("trelgrid组") != std::string::npos;
        };

        manager = fresh.startManager(row.env);
        ASSERT_GT(manager, 0);
        if (row.boxShown) {
            ASSERT_TRUE(waitUntil(30s, stderrHasReason));
            std::this_thread::sleep_for(2s);
            ASSERT_EQ(::waitpid(manager, nullptr, WNOHANG), 0) << "the box waits for an answer";
            ::kill(manager, SIGTERM);
        }
        EXPECT_EQ(waitExit(manager, 30s), 4);
        manager = 0;
        EXPECT_TRUE(stderrHasReason()) << readFile(fresh.dir.file("manager.log"));
        EXPECT_EQ(entriesBelow(fresh.dir.path()), before) << "a refusing manager writes nothing";
        EXPECT_TRUE(serverProcesses(0).empty());
    }
}
