// Measures the CPU time of one watchdog tick, that is one lookup of the server's process name
// over /proc, while about 2,000 other processes exist:
//  - no server running: every process's comm file is read (the worst case; the tick then
//    launches a server anyway);
//  - a server running: the lookup first looks where it found the server the tick before.
//
// Usage: bench_watchdog_tick [processes=2000] [ticks=200]

#include "platform/Process.h"
#include "server/ProcessApi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

size_t procEntries()
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        count += std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 1 : 0;
    }
    return count;
}

// Runs `tick` `ticks` times; prints and returns the CPU time of one.
double measure(int ticks, const char* label, bool expected, const std::function<bool()>& tick)
{
    int wrong = 0;
    const double cpuStart = cpuSeconds();
    const double wallStart = wallSeconds();
    for (int i = 0; i < ticks; ++i) {
        wrong += tick() == expected ? 0 : 1;
    }
    const double cpuPerTick = (cpuSeconds() - cpuStart) / ticks;
    const double wallPerTick = (wallSeconds() - wallStart) / ticks;
    std::printf("%-40s %5zu processes: %8.3f ms CPU, %8.3f ms wall per tick%s\n",
                label,
                procEntries(),
                cpuPerTick * 1e3,
                wallPerTick * 1e3,
                wrong ? " (WRONG RESULTS)" : "");
    return cpuPerTick;
}

} // namespace

int main(int argc, char** argv)
{
    const int processes = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 200;
    const auto lookup = [] { return trel::platform::processExists(trel::platform::serverExecutableName); };

    measure(ticks, "no server, before spawning", false, lookup);

    trel::platform::ChildProcesses children;
    std::vector<int> pids;
    pids.reserve(static_cast<size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        const auto launched = children.launch("/bin/sleep", {"1000"}, "/");
        if (!launched.launched()) {
            std::fprintf(stderr, "launch %d failed: %s\n", i, launched.errorText.c_str());
            break;
        }
        pids.push_back(launched.pid);
    }

    const double fullScan = measure(ticks, "no server (full scan)", false, lookup);

    // A stand-in server: sleep under the server's file name.
    const fs::path folder = fs::temp_directory_path() / ("trel-bench-" + std::to_string(std::rand()));
    fs::create_directories(folder);
    const std::string program = (folder / trel::platform::serverExecutableName).string();
    fs::copy_file("/bin/sleep", program);
    trel::server::SystemProcesses system;
    const auto server = system.launch(program, {"1000"}, folder.string() + "/");
    double steady = 0;
    if (server.launched()) {
        measure(1, "server running, first tick", true, [&] { return system.processExists("trelnode"); });
        steady = measure(ticks, "server running, later ticks", true, [&] { return system.processExists("trelnode"); });
        system.terminate(server.pid);
        system.waitGone(server.pid, std::chrono::seconds(10));
    } else {
        std::fprintf(stderr, "stand-in server failed: %s\n", server.errorText.c_str());
    }
    fs::remove_all(folder);

    std::printf("goal under 5 ms CPU per tick: server running %s, no server %s\n",
                steady < 0.005 ? "met" : "NOT met",
                fullScan < 0.005 ? "met" : "NOT met");

    for (const int pid : pids) {
        children.terminate(pid);
    }
    int left = 0;
    for (const int pid : pids) {
        left += children.waitGone(pid, std::chrono::seconds(10)) ? 0 : 1;
    }
    if (left != 0) {
        std::fprintf(stderr, "%d sleepers did not end\n", left);
        return 1;
    }
    return 0;
}
