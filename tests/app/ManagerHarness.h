#pragma once

// The built manager and stand-in server as real processes in a temporary installation.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace trel::test {

struct ProcInfo
{
    int pid = 0;
    int ppid = 0;
    char state = '?';
    std::string comm;
};

bool readStat(int pid, ProcInfo& info);
// Live (not zombie) processes called trelnode whose parent is `parent` (0: any parent).
std::vector<int> serverProcesses(int parent);
std::vector<std::string> commandLine(int pid);

template <typename Predicate>
bool waitUntil(std::chrono::milliseconds limit, Predicate predicate)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return predicate();
}

// Exit status of a child, or -1 when it has not ended within `limit`.
int waitExit(int pid, std::chrono::milliseconds limit);
void killAll(const std::vector<int>& pids);

// A temporary installation with the built manager and stand-in, a private runtime folder, a
// server data folder, a state folder for the server log, and an xdg-open that records the URLs
// it is given.
class Installation
{
public:
    Installation();

    std::string binFolder() const { return dir.file("inst/bin"); }
    std::string ini() const { return dir.file("inst/bin/TrelSetup.ini"); }
    std::string urls() const { return readFile(dir.file("urls.txt")); }
    std::string serverLog() const { return dir.file("state/trelgridmanage/trelnode.log"); }

    // Starts the manager (offscreen unless `extraEnv` says otherwise; later entries win).
    int startManager(const std::vector<std::string>& extraEnv = {}) const;

    TempDir dir;
};

// A test that runs the built manager in a fresh installation: it starts with no trelnode on the
// machine and kills whatever it left behind (manager and servers) at the end.
class ManagerRun : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    Installation inst;
    int manager = 0;
};

} // namespace trel::test
