#include "platform/Process.h"

#include "TestSupport.h"
#include "platform/Executable.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace trel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readProcFile(const std::string& path)
{
    return test::readFile(path);
}

std::string procPath(int pid, const std::string& what)
{
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// State letter of /proc/<pid>/stat, 0 when the process is gone.
char processState(int pid)
{
    const std::string stat = readProcFile(procPath(pid, "stat"));
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits until `pid` ignores SIGTERM (so that the test does not race the program's start).
bool ignoresTerm(int pid)
{
    for (int tries = 0; tries < 500; ++tries) {
        const std::string status = readProcFile(procPath(pid, "status"));
        const auto at = status.find("SigIgn:");
        if (at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1)))) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// True once `pid` has ended: gone, or a zombie left to a parent that is not us.
bool endedSoon(int pid)
{
    for (int tries = 0; tries < 1000; ++tries) {
        const char state = processState(pid);
        if (state == 0 || state == 'Z' || state == 'X') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// An installation folder with the stand-in program as bin/trelnode.
class Processes : public ::testing::Test
{
protected:
    Processes()
    {
        fs::create_directories(folder());
        fs::copy_file(TRELNODE_HELPER, program());
        fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    ~Processes() override
    {
        for (const int pid : children.children()) {
            ::kill(pid, SIGKILL);
            children.waitGone(pid, 5s);
        }
    }
    std::string folder() const { return fs::canonical(dir.path()).string() + "/bin/"; }
    std::string program() const { return folder() + platform::serverExecutableName; }
    // The pid the helper's own child wrote ("spawn-child"), 0 when it did not come.
    int helperChild() const
    {
        for (int tries = 0; tries < 500; ++tries) {
            if (const int child = std::atoi(readProcFile(folder() + "child.pid").c_str()); child > 0) {
                return child;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    test::TempDir dir;
    platform::ChildProcesses children;
};

const std::vector<std::string> startArguments
    = {"run", "../app/lua/libs/start.lua", "webport=10506", "port=10505", "webworkcount=1000", "administrator"};

} // namespace

TEST_F(Processes, LaunchedHiddenWithExactArgumentsFolderAndNoInheritedDescriptor)
{
    // A descriptor the manager holds without close-on-exec (like a lock file) must not leak.
    const int leaky = ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(leaky, 3);
    const auto launched = children.launch(program(), startArguments, folder());
    ::close(leaky);
    ASSERT_TRUE(launched.launched()) << launched.errorText;
    const int pid = launched.pid;

    std::string expectedCmdline = program() + '\0';
    for (const auto& argument : startArguments) {
        expectedCmdline += argument + '\0';
    }
    EXPECT_EQ(readProcFile(procPath(pid, "cmdline")), expectedCmdline);
    EXPECT_EQ(fs::read_symlink(procPath(pid, "cwd")).string() + "/", folder());

    // While the program is still being loaded it holds its libraries open for a moment: look once
    // it waits for signals.
    for (int tries = 0; tries < 500 && processState(pid) != 'S'; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(procPath(pid, "fd"))) {
        descriptors.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string> {"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

    EXPECT_TRUE(platform::processExists("TRELNODE"));
    EXPECT_EQ(children.children(), std::vector<int> {pid});
}

// SIGTERM ends the server even when the manager blocks that signal to read it on its UI thread.
TEST_F(Processes, TerminateEndsTheProcessAndReapsIt)
{
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    const auto launched = children.launch(program(), {"webport=1", "port=2", "administrator"}, folder());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(launched.launched()) << launched.errorText;

    children.terminate(launched.pid);
    EXPECT_TRUE(children.waitGone(launched.pid, 4s));
    EXPECT_EQ(processState(launched.pid), 0) << "left as a zombie";
    EXPECT_TRUE(children.children().empty());
}

TEST_F(Processes, ProgramIgnoringTermIsKilledAfterTheGrace)
{
    test::writeFile(folder() + "ignore-term", "");
    const auto launched = children.launch(program(), {}, folder());
    ASSERT_TRUE(launched.launched()) << launched.errorText;
    ASSERT_TRUE(ignoresTerm(launched.pid));

    const auto asked = std::chrono::steady_clock::now();
    children.terminate(launched.pid);
    // terminate() returns at once; within the grace the process lives on.
    EXPECT_FALSE(children.waitGone(launched.pid, 1s));
    EXPECT_TRUE(children.running(launched.pid));
    EXPECT_TRUE(children.waitGone(launched.pid, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, platform::terminateGrace);
    EXPECT_EQ(processState(launched.pid), 0);
}

// A child that ended on its own is listed until it is reaped, and reaping leaves no zombie.
TEST_F(Processes, EndedChildIsReapedOnlyByReapEnded)
{
    const auto launched = children.launch(program(), {}, folder());
    ASSERT_TRUE(launched.launched()) << launched.errorText;
    ::kill(launched.pid, SIGKILL);
    for (int tries = 0; tries < 500 && processState(launched.pid) != 'Z'; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(processState(launched.pid), 'Z');
    // A zombie is no server (other tests may run real ones meanwhile, so only this pid is judged).
    EXPECT_NE(platform::findProcess("trelnode", "/proc", launched.pid), launched.pid);

    children.reapEnded();
    EXPECT_EQ(processState(launched.pid), 0);
    EXPECT_TRUE(children.children().empty());
}

TEST_F(Processes, FailedLaunchGivesTheSystemText)
{
    test::writeFile(folder() + "notexec", "#!/bin/sh\n");
    struct Case
    {
        std::string program, workingDirectory, text;
    };
    const Case cases[] = {
        {folder() + "missing", folder(), platform::systemErrorText(ENOENT)},
        {folder() + "notexec", folder(), platform::systemErrorText(EACCES)},
        {program(), folder() + "nofolder/", platform::systemErrorText(ENOENT)},
    };
    for (const auto& c : cases) {
        const auto launched = children.launch(c.program, {"administrator"}, c.workingDirectory);
        EXPECT_FALSE(launched.launched()) << c.program;
        EXPECT_EQ(launched.errorText, c.text) << c.program;
    }
    EXPECT_TRUE(children.children().empty());
}

// The server's whole process group is ended: what it started goes with it, also a child that
// ignores SIGTERM and outlives its parent, which the group's SIGKILL reaches after the grace.
TEST_F(Processes, TerminateEndsTheWholeProcessGroup)
{
    struct Case
    {
        bool leaderIgnoresTerm, childIgnoresTerm, killed; // killed: the group got SIGKILL
    } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.leaderIgnoresTerm) + "/" + std::to_string(c.childIgnoresTerm);
        for (const char* file : {"ignore-term", "child-ignores-term", "child.pid"}) {
            fs::remove(folder() + file);
        }
        test::writeFile(folder() + "spawn-child", "");
        if (c.leaderIgnoresTerm) {
            test::writeFile(folder() + "ignore-term", "");
        }
        if (c.childIgnoresTerm) {
            test::writeFile(folder() + "child-ignores-term", "");
        }
        const auto launched = children.launch(program(), {}, folder());
        ASSERT_TRUE(launched.launched()) << launched.errorText;
        const int child = helperChild();
        ASSERT_GT(child, 0) << where;
        if (c.leaderIgnoresTerm) {
            ASSERT_TRUE(ignoresTerm(launched.pid)) << where;
        }
        if (c.childIgnoresTerm) {
            ASSERT_TRUE(ignoresTerm(child)) << where;
        }
        children.takeKilled();

        children.terminate(launched.pid, 500ms); // a short grace keeps the table quick
        EXPECT_TRUE(children.waitGone(launched.pid, 10s)) << where;
        EXPECT_TRUE(endedSoon(child)) << where;
        // Only asked where someone ignored SIGTERM: elsewhere a zombie left in the group (which
        // still counts as a member) may draw a harmless SIGKILL too.
        const auto killed = children.takeKilled();
        if (c.killed) {
            EXPECT_EQ(std::count(killed.begin(), killed.end(), launched.pid), 1) << where;
        }
    }
}

// A server that ends on its own (killed from outside, crashed) takes its process group with it
// once it is reaped, before the watchdog starts the next one.
TEST_F(Processes, ReapingAnEndedChildEndsWhatItLeftInItsGroup)
{
    test::writeFile(folder() + "spawn-child", "");
    const auto launched = children.launch(program(), {}, folder());
    ASSERT_TRUE(launched.launched()) << launched.errorText;
    const int child = helperChild();
    ASSERT_GT(child, 0);
    ::kill(launched.pid, SIGKILL);
    ASSERT_TRUE(children.waitGone(launched.pid, 5s));
    EXPECT_TRUE(endedSoon(child));
}

// Standard output and error go to the descriptor given, and the way each child ended is kept.
TEST_F(Processes, OutputGoesToTheGivenDescriptorAndTheEndIsReported)
{
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const auto talker = children.launch("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, folder(), output[1]);
    ::close(output[1]);
    ASSERT_TRUE(talker.launched()) << talker.errorText;
    std::string text;
    char buffer[64];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(output[0]);
    EXPECT_EQ(text, "out\nerr\n");
    ASSERT_TRUE(children.waitGone(talker.pid, 5s));

    const auto killed = children.launch(program(), {}, folder());
    ASSERT_TRUE(killed.launched()) << killed.errorText;
    ::kill(killed.pid, SIGKILL);
    ASSERT_TRUE(children.waitGone(killed.pid, 5s));

    const auto ended = children.takeEnded();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].pid, talker.pid);
    EXPECT_EQ(ended[0].exitCode, 7);
    EXPECT_EQ(ended[0].signal, 0);
    EXPECT_EQ(ended[1].pid, killed.pid);
    EXPECT_EQ(ended[1].exitCode, -1);
    EXPECT_EQ(ended[1].signal, SIGKILL);
    EXPECT_TRUE(children.takeEnded().empty());
}

TEST(ProcessExists, ReadsNameAndStateFromStat)
{
    test::TempDir proc;
    struct Case
    {
        const char* entry;
        const char* stat;
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"17", "17 (trelnode) S 1 17 17 0 -1", "trelnode", true},
        {"17", "17 (TrelNode) R 1 17 17 0 -1", "TRELNODE", true},
        {"17", "17 (trelnode) Z 1 17 17 0 -1", "trelnode", false},
        {"17", "17 (trelnode) X 1 17 17 0 -1", "trelnode", false},
        {"17", "17 (trelnode2) S 1 17 17 0 -1", "trelnode", false},
        {"17", "17 (trel node) S 1 17 17 0 -1", "trel node", true},
        // The name ends at the last ')': this one is called "trelnode) S" and is a zombie.
        {"17", "17 (trelnode) S) Z 1 17 17 0 -1", "trelnode", false},
        {"17", "17 (x) (trelnode) S 1", "x) (trelnode", true},
        {"self", "17 (trelnode) S 1 17 17 0 -1", "trelnode", false},
        {"17", "garbage", "trelnode", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(proc.path() + "/17");
        fs::remove_all(proc.path() + "/self");
        test::writeFile(proc.file(std::string(c.entry) + "/stat"), c.stat);
        test::writeFile(proc.file("1/stat"), "1 (init) S 0 1 1 0 -1");
        EXPECT_EQ(platform::processExists(c.name, proc.path()), c.exists) << c.stat;
    }
    EXPECT_FALSE(platform::processExists("trelnode", proc.file("absent")));
}

// The pid looked at first is only taken when it really is a live process of that name.
TEST(ProcessExists, FirstLookIsCheckedLikeAnyOther)
{
    test::TempDir proc;
    test::writeFile(proc.file("20/stat"), "20 (trelnode) Z 1 20 20 0 -1");
    test::writeFile(proc.file("30/stat"), "30 (bash) S 1 30 30 0 -1");
    EXPECT_EQ(platform::findProcess("trelnode", proc.path(), 20), 0);
    EXPECT_EQ(platform::findProcess("trelnode", proc.path(), 30), 0);

    test::writeFile(proc.file("40/stat"), "40 (trelnode) S 1 40 40 0 -1");
    EXPECT_EQ(platform::findProcess("trelnode", proc.path(), 20), 40);
    EXPECT_EQ(platform::findProcess("trelnode", proc.path(), 99), 40);
    EXPECT_EQ(platform::findProcess("trelnode", proc.path(), 40), 40);
}
