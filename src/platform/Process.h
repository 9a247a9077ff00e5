#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trel::platform {

// File name of the managed server's executable in the manager's folder.
inline constexpr const char* serverExecutableName = "trelnode";

// How long a process asked to end by SIGTERM gets before it is killed with SIGKILL.
inline constexpr std::chrono::milliseconds terminateGrace {5000};

// How a launched child ended, as collected when it was reaped.
struct ExitInfo
{
    int pid = 0;
    int exitCode = -1; // the code it exited with, -1 when a signal ended it (or unknown)
    int signal = 0; // the signal that ended it, 0 when it exited
};

// "SIGKILL" and the like; "signal N" for a number without a name.
std::string signalName(int signalNumber);

struct LaunchResult
{
    int pid = 0; // 0 when the launch failed
    int errorNumber = 0; // errno of the failed step (fork, chdir, exec ...)
    std::string errorText; // systemErrorText(errorNumber)

    bool launched() const { return pid > 0; }
};

// The children this process launched, from their start until they are reaped.
//
// Every child leads a session and process group of its own (pgid = pid), and is ended as a whole
// group, so that processes it started itself do not outlive it. A child is reaped (waitpid) only
// once it has ended, so its pid cannot be reused by another process while it is listed; a kill
// sent to a listed pid therefore always reaches our own child. The table is guarded by one mutex,
// taken both by the reaping and by the delayed SIGKILL that a small helper thread sends when a
// terminated group outlives its grace period.
class ChildProcesses
{
public:
    ChildProcesses();
    ~ChildProcesses(); // pending SIGKILLs that are not yet due are dropped; children are not waited for
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // Starts `program` with `arguments` (argv[0] is `program`) in `workingDirectory`: stdin on
    // /dev/null, stdout and stderr on `outputFd` (on /dev/null when it is -1), no other descriptor
    // of this process inherited, default signal dispositions and an empty signal mask, in a session
    // of its own (no controlling terminal). A program that cannot be executed is a failed launch
    // with the exec error.
    LaunchResult launch(const std::string& program,
                        const std::vector<std::string>& arguments,
                        const std::string& workingDirectory,
                        int outputFd = -1);

    // SIGTERM to the child's process group now; SIGKILL to the group `grace` later unless the
    // group is gone by then (also when the child itself ended and was reaped meanwhile, so that
    // what it started cannot ignore the request). Returns at once. A pid that is not a listed
    // child is left alone.
    void terminate(int pid, std::chrono::milliseconds grace = terminateGrace);

    // Reaps every listed child that has ended (never blocks). What a reaped child leaves behind in
    // its process group is ended as terminate() ends it.
    void reapEnded();

    // True while `pid` is a listed child that has not ended (an ended one is reaped here).
    bool running(int pid);

    // Waits, at most `limit`, until `pid` has ended and is reaped. True when it is no listed
    // child any more (also when it never was one).
    bool waitGone(int pid, std::chrono::milliseconds limit);

    // Listed (launched, not yet reaped) children.
    std::vector<int> children() const;

    // How the children reaped since the last call ended, in the order they were reaped.
    std::vector<ExitInfo> takeEnded();
    // The process groups killed with SIGKILL after their grace since the last call.
    std::vector<int> takeKilled();

private:
    void killerLoop();
    bool reapLocked(int pid); // true when pid is no longer listed

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<int, bool> m_children; // pid -> a SIGTERM was sent
    // process group -> time of its pending SIGKILL
    std::map<int, std::chrono::steady_clock::time_point> m_groupKills;
    std::vector<ExitInfo> m_ended;
    std::vector<int> m_killed;
    bool m_stopping = false;
    std::thread m_killer;
};

// True when a live process whose name (the comm field of <procRoot>/<pid>/stat) equals `name`
// after ASCII upper-casing both exists. Zombie (Z) and dead (X) processes do not count; an
// unreadable procRoot means no process.
bool processExists(std::string_view name, const std::string& procRoot = "/proc");

// The pid of a live process called `name` (compared as processExists does), 0 when there is none.
// `firstLook` is examined before the scan, so that a process found by the previous call is found
// again at the cost of one read instead of a read per process.
int findProcess(std::string_view name, const std::string& procRoot = "/proc", int firstLook = 0);

} // namespace trel::platform
