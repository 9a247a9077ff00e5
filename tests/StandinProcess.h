#pragma once

// The built stand-in trelnode run as a child process in a temporary installation, and the
// helpers of the tests that talk to it and to the database servers of scripts/dbservices.sh.

#include "LuaConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace trel::test {

// A loopback port nobody listens on right now (the tests that start a trelnode hold a lock
// that keeps other trelnodes away).
int freePort();
// True when something accepts connections on the loopback port.
bool canConnect(int port);

// One running trelnode, ended with SIGKILL (and reaped) at the end of the scope unless the test
// ended it first.
class StandinProcess
{
public:
    // Copies the built trelnode into binFolder, the way an installation holds it (the server
    // finds its root through its own executable's path).
    static void install(const std::string& binFolder);

    // Starts binFolder/trelnode with `args` from binFolder, its server data under `profile`
    // (ALLUSERSPROFILE) and its output appended to `logFile`; throws when it cannot be started.
    StandinProcess(const std::string& binFolder,
                   const std::string& profile,
                   const std::string& logFile,
                   std::vector<std::string> args);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the web port answers; false when the process ended or did not answer in time.
    bool waitUntilServing(int webport);
    // Waits up to `limit` for the process to end; it is then reaped and exitStatus() holds the result.
    bool exited(std::chrono::milliseconds limit);
    // Sends `signal` and reaps the process (nothing when it has already been reaped).
    void stop(int signal);

    int exitStatus() const { return m_status; }
    std::string log() const;

private:
    pid_t m_pid = 0;
    int m_status = -1;
    std::string m_log;
};

// The text of a value in a parsed configuration by its dotted path ("database.port"), or
// "(absent)".
std::string luaField(const trelnode::LuaValue& table, const std::string& path);

// Drops a database on the test's PostgreSQL ("psql") or MariaDB ("mysql") if it is there.
void dropDatabase(const std::string& type, const std::string& name);

// MariaDB Connector/C keeps library-wide state; a test program that uses it registers this
// environment so that the state is released and the leak check stays quiet.
struct MariaDbLibrary : ::testing::Environment
{
    void SetUp() override;
    void TearDown() override;
};

} // namespace trel::test
