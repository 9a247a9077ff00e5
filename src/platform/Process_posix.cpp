#include "platform/Process.h"

#include "platform/AsciiText.h"
#include "platform/Executable.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace trel::platform {

namespace {

using Clock = std::chrono::steady_clock;

LaunchResult failedLaunch(int errorNumber)
{
    LaunchResult result;
    result.errorNumber = errorNumber;
    result.errorText = systemErrorText(errorNumber);
    return result;
}

// Runs in the forked child: only async-signal-safe calls until exec. Reports the errno of the
// failing step through `reportFd` (close-on-exec, so a successful exec closes it unread).
[[noreturn]] void
execChild(const char* program, char* const* argv, const char* workingDirectory, int reportFd, int outputFd, long maxFd)
{
    auto fail = [reportFd](int errorNumber) {
        ssize_t ignored = ::write(reportFd, &errorNumber, sizeof errorNumber);
        (void)ignored;
        ::_exit(127);
    };

    // Keep the report pipe clear of 0..2, which are about to become /dev/null.
    if (reportFd <= 2) {
        const int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            ::_exit(127);
        }
        reportFd = moved;
    }
    if (outputFd >= 0 && outputFd <= 2) {
        const int moved = ::fcntl(outputFd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            fail(errno);
        }
        outputFd = moved;
    }

    // The manager may block signals (to read them on its UI thread) or ignore some (SIGPIPE);
    // neither must reach the server.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber == SIGKILL || signalNumber == SIGSTOP) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signalNumber, &action, nullptr); // fails harmlessly for reserved signals
    }

    ::setsid();

    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0) {
        fail(errno);
    }
    for (int target = 0; target <= 2; ++target) {
        const int source = (target > 0 && outputFd >= 0) ? outputFd : devNull;
        if (source != target && ::dup2(source, target) < 0) {
            fail(errno);
        }
    }
    if (devNull > 2) {
        ::close(devNull);
    }

    if (::chdir(workingDirectory) != 0) {
        fail(errno);
    }

    // No descriptor of the manager (its single-instance lock above all) may live on in the server.
    // Marking them close-on-exec keeps the report pipe usable until the exec itself.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < maxFd; ++fd) {
            if (fd != reportFd) {
                ::close(static_cast<int>(fd));
            }
        }
    }

    ::execve(program, argv, environ);
    fail(errno);
    ::_exit(127); // not reached
}

} // namespace

ChildProcesses::ChildProcesses()
    : m_killer([this] { killerLoop(); })
{
}

ChildProcesses::~ChildProcesses()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_killer.join();
}

LaunchResult ChildProcesses::launch(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const std::string& workingDirectory,
                                    int outputFd)
{
    // Everything the child needs is built before the fork.
    std::vector<std::string> argvStrings;
    argvStrings.reserve(arguments.size() + 1);
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const long maxFd = openMax > 0 ? std::min(openMax, 1L << 20) : 1024;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return failedLaunch(errno);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        execChild(program.c_str(), argv.data(), workingDirectory.c_str(), report[1], outputFd, maxFd);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return failedLaunch(forkError);
    }

    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    if (got == static_cast<ssize_t>(sizeof childError)) {
        // The child ends at once after reporting; collect it so it leaves no zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return failedLaunch(childError);
    }

    {
        std::lock_guard lock(m_mutex);
        m_children[pid] = false;
    }
    LaunchResult result;
    result.pid = pid;
    return result;
}

void ChildProcesses::terminate(int pid, std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(m_mutex);
        const auto child = m_children.find(pid);
        if (child == m_children.end()) {
            return;
        }
        // Not reaped yet, so the group led by pid is still our child's.
        ::kill(-pid, SIGTERM);
        child->second = true;
        m_groupKills[pid] = Clock::now() + grace;
    }
    m_wake.notify_all();
}

void ChildProcesses::killerLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto group = m_groupKills.begin(); group != m_groupKills.end();) {
            if (group->second <= now) {
                // While the leader is listed the group is ours; once the leader is reaped the
                // group id stays ours for as long as any member lives (see reapLocked).
                if (::kill(-group->first, SIGKILL) == 0) {
                    m_killed.push_back(group->first);
                }
                group = m_groupKills.erase(group);
            } else {
                next = std::min(next, group->second);
                ++group;
            }
        }
        if (next == Clock::time_point::max()) {
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, next);
        }
    }
}

bool ChildProcesses::reapLocked(int pid)
{
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
        ExitInfo ended;
        ended.pid = pid;
        if (reaped == pid && WIFEXITED(status)) {
            ended.exitCode = WEXITSTATUS(status);
        } else if (reaped == pid && WIFSIGNALED(status)) {
            ended.signal = WTERMSIG(status);
        }
        m_ended.push_back(ended);
        m_children.erase(pid);
        const bool groupLeft = ::kill(-pid, 0) == 0;
        if (!groupLeft) {
            // A group without members frees its id for reuse: its pending SIGKILL must not fire.
            m_groupKills.erase(pid);
        } else if (m_groupKills.count(pid) == 0) {
            // The child ended on its own but left processes of its group behind: they go too,
            // the same way (the group id stays ours while any member lives).
            ::kill(-pid, SIGTERM);
            m_groupKills[pid] = Clock::now() + terminateGrace;
            m_wake.notify_all();
        }
        return true;
    }
    return false;
}

void ChildProcesses::reapEnded()
{
    std::lock_guard lock(m_mutex);
    std::vector<int> pids;
    for (const auto& entry : m_children) {
        pids.push_back(entry.first);
    }
    for (const int pid : pids) {
        reapLocked(pid);
    }
}

bool ChildProcesses::running(int pid)
{
    std::lock_guard lock(m_mutex);
    return m_children.count(pid) != 0 && !reapLocked(pid);
}

bool ChildProcesses::waitGone(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (!running(pid)) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
}

std::vector<ExitInfo> ChildProcesses::takeEnded()
{
    std::lock_guard lock(m_mutex);
    std::vector<ExitInfo> ended;
    ended.swap(m_ended);
    return ended;
}

std::vector<int> ChildProcesses::takeKilled()
{
    std::lock_guard lock(m_mutex);
    std::vector<int> killed;
    killed.swap(m_killed);
    return killed;
}

std::string signalName(int signalNumber)
{
    const char* abbreviation = ::sigabbrev_np(signalNumber);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signalNumber);
}

std::vector<int> ChildProcesses::children() const
{
    std::lock_guard lock(m_mutex);
    std::vector<int> pids;
    for (const auto& entry : m_children) {
        pids.push_back(entry.first);
    }
    return pids;
}

namespace {

bool isAllDigits(const char* text)
{
    if (!*text) {
        return false;
    }
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// Reads <procRoot>/<pidText>/<file> into `buffer` with one read; the number of bytes read, or -1
// when the file cannot be opened or read (the process ended meanwhile, or is not ours to read).
ssize_t readProcFile(int procFd, std::string_view pidText, std::string_view file, char* buffer, size_t size)
{
    char path[40];
    if (pidText.empty() || pidText.size() + 1 + file.size() >= sizeof path) {
        return -1;
    }
    char* end = std::copy(pidText.begin(), pidText.end(), path);
    *end++ = '/';
    end = std::copy(file.begin(), file.end(), end);
    *end = '\0';

    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got;
}

// True when <procRoot>/<pidText>/stat describes a live process called `name`.
bool statShowsLiveProcessNamed(int procFd, std::string_view pidText, std::string_view name)
{
    char buffer[512];
    const ssize_t got = readProcFile(procFd, pidText, "stat", buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    // "pid (comm) S ...": comm may itself hold blanks and parentheses, so it ends at the last ')'.
    const std::string_view text(buffer, static_cast<size_t>(got));
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return false;
    }
    const auto stateAt = text.find_first_not_of(' ', close + 1);
    if (stateAt == std::string_view::npos) {
        return false;
    }
    const char state = text[stateAt];
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;
    }
    return equalIgnoringAsciiCase(text.substr(open + 1, close - open - 1), name);
}

// True when <procRoot>/<pidText> is a live process called `name`. The comm file (the same name
// as the stat file's comm field, and much cheaper for the kernel to produce) rules out nearly
// every process; only a process of that name, or one without a comm file, has its stat file
// read for the name and the state.
bool isLiveProcessNamed(int procFd, std::string_view pidText, std::string_view name)
{
    char comm[128];
    const ssize_t got = readProcFile(procFd, pidText, "comm", comm, sizeof comm);
    if (got > 0 && static_cast<size_t>(got) < sizeof comm) { // else possibly cut short: stat decides
        std::string_view text(comm, static_cast<size_t>(got));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        if (!equalIgnoringAsciiCase(text, name)) {
            return false;
        }
    }
    return statShowsLiveProcessNamed(procFd, pidText, name);
}

} // namespace

int findProcess(std::string_view name, const std::string& procRoot, int firstLook)
{
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) {
        return 0;
    }
    const int procFd = ::dirfd(dir);
    int found = 0;
    if (firstLook > 0 && isLiveProcessNamed(procFd, std::to_string(firstLook), name)) {
        found = firstLook;
    }
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            break;
        }
        if (isAllDigits(entry->d_name) && isLiveProcessNamed(procFd, entry->d_name, name)) {
            found = static_cast<int>(std::strtol(entry->d_name, nullptr, 10)); // a real pid fits an int
        }
    }
    ::closedir(dir);
    return found;
}

bool processExists(std::string_view name, const std::string& procRoot)
{
    return findProcess(name, procRoot) != 0;
}

} // namespace trel::platform
