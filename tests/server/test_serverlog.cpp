#include "platform/PortHolder.h"
#include "platform/Process.h"
#include "platform/ServerLog.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace trel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

std::string ownName()
{
    std::string name = test::readFile("/proc/self/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// Runs `script` with /bin/sh, its output on `fd`, and waits for its end.
void runShell(platform::ChildProcesses& children, const std::string& script, int fd, const std::string& folder)
{
    const auto launched = children.launch("/bin/sh", {"-c", script}, folder, fd);
    ASSERT_TRUE(launched.launched()) << launched.errorText;
    ASSERT_TRUE(children.waitGone(launched.pid, 120s));
}

} // namespace

// Each file stays within the cap; the one before is kept as .1 and the one before that dropped.
TEST(RotatingFile, RotatesBeforeTheCapWouldBePassed)
{
    test::TempDir dir;
    const std::string path = dir.file("a/b/trelnode.log");
    platform::RotatingFile file(path, 100);
    ASSERT_EQ(file.open(), "");
    struct Step
    {
        std::string write, current, older;
    } steps[] = {
        {repeat('a', 60), repeat('a', 60), ""},
        {repeat('b', 40), repeat('a', 60) + repeat('b', 40), ""}, // exactly the cap
        {"c", "c", repeat('a', 60) + repeat('b', 40)},
        {repeat('d', 100), repeat('d', 100), "c"},
        {repeat('e', 30) + repeat('f', 100), repeat('f', 100), repeat('d', 100)}, // too big: its end
    };
    for (const auto& step : steps) {
        file.append(step.write);
        EXPECT_EQ(test::readFile(path), step.current) << step.write.substr(0, 1);
        EXPECT_EQ(test::fileExists(path + ".1") ? test::readFile(path + ".1") : "", step.older)
            << step.write.substr(0, 1);
    }
    EXPECT_EQ(file.lastError(), "");

    // A file already over the cap (a smaller cap than before) is rotated when opened.
    platform::RotatingFile reopened(path, 50);
    ASSERT_EQ(reopened.open(), "");
    EXPECT_EQ(test::readFile(path), "");
    EXPECT_EQ(test::readFile(path + ".1"), repeat('f', 100));

    platform::RotatingFile impossible(dir.file("a/b/trelnode.log/inside.log"));
    const std::string problem = impossible.open();
    EXPECT_NE(problem.find("trelnode.log"), std::string::npos) << problem;
}

// The log's folder and file are never followed when they are links (another user, or the user's
// own mistake, could point them at any file); a new file is never readable by others.
TEST(RotatingFile, LinksAtTheFolderOrTheFileAreNotFollowed)
{
    enum class Planted { Nothing, LinkAtFolder, LinkAtFile };
    struct Case
    {
        const char* name;
        Planted planted; // a link to the victim folder or to its file
        mode_t folderMode; // the log folder made beforehand with this mode; 0: the log makes it
        mode_t expectedMode; // of the new log file; 0: refused
    } cases[] = {
        {"nothing planted", Planted::Nothing, 0, 0600},
        {"folder the group shares", Planted::Nothing, 02770, 0660},
        {"link at the file", Planted::LinkAtFile, 0700, 0},
        {"link at the folder", Planted::LinkAtFolder, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string victim = dir.file("victim");
        test::writeFile(victim + "/trelnode.log", "untouched");
        const std::string folder = dir.file("state/trelgridmanage");
        const std::string log = folder + "/trelnode.log";
        fs::create_directories(dir.file("state"));
        if (c.folderMode != 0) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), c.folderMode);
        }
        if (c.planted == Planted::LinkAtFolder) {
            ASSERT_EQ(::symlink(victim.c_str(), folder.c_str()), 0);
        } else if (c.planted == Planted::LinkAtFile) {
            ASSERT_EQ(::symlink((victim + "/trelnode.log").c_str(), log.c_str()), 0);
        }
        ::umask(0); // modes are set, not left to the umask
        platform::RotatingFile file(log, 100);
        const std::string problem = file.open();
        ::umask(022);
        file.append("written");
        EXPECT_EQ(test::readFile(victim + "/trelnode.log"), "untouched");
        if (c.expectedMode == 0) {
            EXPECT_NE(problem, "");
            continue;
        }
        ASSERT_EQ(problem, "");
        EXPECT_EQ(test::readFile(log), "written");
        struct stat st
        {
        };
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
    }
}

// The manager's event lines and the server's output keep their order: an event written after the
// server has ended follows everything the server wrote.
TEST(ServerLog, EventsAndServerOutputInOrder)
{
    test::TempDir dir;
    platform::ChildProcesses children;
    {
        platform::ServerLog log(dir.file("state/trelnode.log"));
        ASSERT_EQ(log.openError(), "");
        ASSERT_GE(log.outputFd(), 0);
        log.event("launch");
        runShell(children, "echo 'server out'; echo 'server err' >&2", log.outputFd(), dir.path());
        log.event("ended");
    }
    const std::string text = test::readFile(dir.file("state/trelnode.log"));
    const auto launch = text.find(" [trelgridmanage] launch\n");
    const auto out = text.find("server out\nserver err\n");
    const auto ended = text.find(" [trelgridmanage] ended\n");
    ASSERT_NE(launch, std::string::npos) << text;
    ASSERT_NE(out, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(launch, out);
    EXPECT_LT(out, ended);
    EXPECT_EQ(text.size(), ended + std::string(" [trelgridmanage] ended\n").size());
    // "YYYY-MM-DD HH:MM:SS" before each event.
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[13], ':');
}

// A server that writes 50 MB as fast as it can leaves at most two files of the cap on disk, and
// the manager's own lines go in meanwhile. Prints how long the writer and the event lines took.
TEST(ServerLog, FloodStaysWithinTheCap)
{
    test::TempDir dir;
    const std::string path = dir.file("trelnode.log");
    constexpr size_t total = 50'000'000;
    constexpr size_t cap = platform::RotatingFile::defaultCap;
    platform::ChildProcesses children;
    std::chrono::steady_clock::duration writer {}, slowestEvent {};
    size_t events = 0;
    {
        platform::ServerLog log(path);
        ASSERT_EQ(log.openError(), "");
        const auto start = std::chrono::steady_clock::now();
        const auto launched = children.launch(
            "/bin/sh", {"-c", "yes 0123456789abcdef | head -c " + std::to_string(total)}, dir.path(), log.outputFd());
        ASSERT_TRUE(launched.launched()) << launched.errorText;
        while (children.running(launched.pid)) {
            const auto before = std::chrono::steady_clock::now();
            log.event("tick");
            slowestEvent = std::max(slowestEvent, std::chrono::steady_clock::now() - before);
            ++events;
            std::this_thread::sleep_for(1ms);
        }
        writer = std::chrono::steady_clock::now() - start;
        log.event("done");
    }
    const size_t current = fs::file_size(path);
    const size_t older = fs::file_size(path + ".1");
    EXPECT_LE(current, cap);
    EXPECT_LE(older, cap);
    EXPECT_GT(older, cap - 70 * 1024) << "the older file was filled before it was rotated";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no third file";
    // The server's lines, with the manager's lines between them.
    const std::string newest = test::readFile(path);
    EXPECT_NE(newest.find("0123456789abcdef\n0123456789abcdef\n"), std::string::npos);
    EXPECT_EQ(newest.substr(newest.size() - 23), " [trelgridmanage] done\n");

    const double seconds = std::chrono::duration<double>(writer).count();
    std::printf("[ figures  ] 50 MB through the log in %.2f s (%.0f MB/s); %zu event lines meanwhile, slowest %.2f ms; "
                "on disk %zu + %zu bytes\n",
                seconds,
                total / 1e6 / seconds,
                events,
                std::chrono::duration<double, std::milli>(slowestEvent).count(),
                current,
                older);
}

TEST(PortHolder, FindsTheListenerOfAPort)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const int port = ntohs(addr.sin6_port);
    EXPECT_FALSE(platform::findPortListener(port).has_value()) << "bound, not listening";
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto holder = platform::findPortListener(port);
    ::close(fd);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_EQ(holder->name, ownName());
}

// Only listening sockets count (state 0A); the port is the hexadecimal number after the colon.
TEST(PortHolder, ReadsTheSocketTables)
{
    test::TempDir proc;
    const std::string header
        = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    test::writeFile(proc.file("net/tcp"),
                    header
                        + "   0: 0100007F:2A3A 0100007F:D431 01 00000000:00000000 00:00000000 00000000  0 0 111 1\n"
                          "   1: 00000000:2A39 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 222 1\n");
    test::writeFile(proc.file("net/tcp6"),
                    header
                        + "   0: 00000000000000000000000000000000:2A3A 00000000000000000000000000000000:0000 0A "
                          "00000000:00000000 00:00000000 00000000  0 0 333 1\n");
    test::writeFile(proc.file("40/comm"), "nginx\n");
    test::writeFile(proc.file("50/comm"), "other\n");
    fs::create_directories(proc.file("40/fd"));
    fs::create_directories(proc.file("50/fd"));
    fs::create_symlink("socket:[111]", proc.file("50/fd/3"));
    fs::create_symlink("socket:[333]", proc.file("40/fd/7"));
    fs::create_symlink("socket:[222]", proc.file("50/fd/4"));

    const auto web = platform::findPortListener(0x2A3A, proc.path()); // 10810, IPv6 listener
    ASSERT_TRUE(web.has_value());
    EXPECT_EQ(web->pid, 40);
    EXPECT_EQ(web->name, "nginx");
    const auto business = platform::findPortListener(0x2A39, proc.path());
    ASSERT_TRUE(business.has_value());
    EXPECT_EQ(business->pid, 50);
    EXPECT_FALSE(platform::findPortListener(0xD431, proc.path()).has_value()) << "an established peer's port";
    EXPECT_FALSE(platform::findPortListener(80, proc.file("absent")).has_value());
}
