/*
 * Runs the built manager as a real child inside a temporary installation, and finds the trelnode
 * processes it starts by scanning /proc. readStat and serverProcesses read each /proc/PID/stat for
 * its name, state and parent. commandLine splits /proc/PID/cmdline, and waitExit reaps a child
 * within a deadline. Installation lays out its folders and an xdg-open script inside its TempDir.
 * startManager spawns trelgridmanage with an environment built only from fixed entries, a few
 * inherited variables and the caller's overrides. ManagerRun checks before each test that no
 * trelnode runs, and afterwards kills the manager and every trelnode it finds.
 */
#include "ManagerHarness.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace trel::test {

bool readStat(int pid, ProcInfo& info)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return false;
    }
    const auto open = text.find('(');
    // The name sits in parentheses and can itself contain spaces or ')', so the last ')' marks its
    // end, and the fields start two characters later. For "12 (a b) S 1 …", comm is "a b", state
    // is 'S' and ppid is 1.
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return false;
    }
    info.pid = pid;
    info.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    rest >> info.state >> info.ppid;
    return true;
}

std::vector<int> serverProcesses(int parent)
{
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        // Names that are not numbers, such as "self", make atoi return 0 and are skipped. A
        // process that ends during the scan fails readStat and is skipped as well.
        const int pid = std::atoi(entry->d_name);
        ProcInfo info;
        if (pid > 0 && readStat(pid, info) && info.comm == "trelnode" && info.state != 'Z' && info.state != 'X'
            && (parent == 0 || info.ppid == parent)) {
            found.push_back(pid);
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

std::vector<std::string> commandLine(int pid)
{
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string current;
    for (const char c : raw) {
        // Each argument ends with a NUL, so an argument is pushed when its terminator is reached.
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

int waitExit(int pid, std::chrono::milliseconds limit)
{
    int status = 0;
    // waitpid with WNOHANG reaps the child and fills status only once it has ended. Each poll is
    // 100 ms apart.
    const bool ended = waitUntil(limit, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        return -1;
    }
    // A child ended by a signal maps to 128 plus the signal number, the way a shell reports it;
    // SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void killAll(const std::vector<int>& pids)
{
    for (const int pid : pids) {
        ::kill(pid, SIGKILL);
    }
}

Installation::Installation()
{
    const fs::path bin = dir.file("inst/bin");
    fs::create_directories(bin);
    fs::copy_file(binDir() + "/trelgridmanage", bin / "trelgridmanage");
    fs::copy_file(binDir() + "/trelnode", bin / "trelnode");
    writeFile(dir.file("inst/app/lua/trelconfig_default.lua"), "return {}\n");
    writeFile(dir.file("inst/app/lua/libs/start.lua"), "-- start\n");
    fs::create_directories(dir.file("runtime"));
    fs::create_directories(dir.file("profile"));
    // The script appends its first argument to urls.txt. Because tools comes first in the child's
    // PATH, the manager runs this script instead of a real opener.
    writeFile(dir.file("tools/xdg-open"), "#!/bin/sh\necho \"$1\" >> " + dir.file("urls.txt") + "\n");
    // Replaces the mode with exactly owner read, write and execute, which makes the script
    // runnable.
    fs::permissions(dir.file("tools/xdg-open"), fs::perms::owner_all);
}

int Installation::startManager(const std::vector<std::string>& extraEnv) const
{
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                    "LANG=C.UTF-8",
                                    "XDG_RUNTIME_DIR=" + dir.file("runtime"),
                                    "XDG_STATE_HOME=" + dir.file("state"),
                                    "HOME=" + dir.path(),
                                    "ALLUSERSPROFILE=" + dir.file("profile"),
                                    "PATH=" + dir.file("tools") + ":/usr/bin:/bin",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    // The private session bus and display of the test, when it has them.
    for (const char* inherited : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"}) {
        if (const char* value = std::getenv(inherited)) {
            env.push_back(std::string(inherited) + "=" + value);
        }
    }
    for (const auto& extra : extraEnv) {
        // The name keeps its '=', so an override of "LANG=" does not also remove "LANGUAGE". Every
        // earlier entry with that name is erased before the override is appended, so later entries
        // win.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = binFolder() + "/trelgridmanage";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // stdout is discarded, and stderr is appended to manager.log so a failing test can print it.
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("manager.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Returns -1 when the spawn failed.
    return rc == 0 ? pid : -1;
}

void ManagerRun::SetUp()
{
    // Any trelnode already running would be counted by serverProcesses(0) and killed by TearDown,
    // so the test refuses to start.
    ASSERT_TRUE(serverProcesses(0).empty()) << "a trelnode is already running on this machine";
}

void ManagerRun::TearDown()
{
    using namespace std::chrono_literals;
    if (manager > 0) {
        ::kill(manager, SIGKILL);
        waitExit(manager, 5s);
    }
    // Kills every trelnode on the machine, including those whose parent changed when the manager
    // was killed.
    killAll(serverProcesses(0));
}

} // namespace trel::test
