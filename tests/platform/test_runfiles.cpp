#include "RawZip.h"
#include "TestSupport.h"
#include "platform/FileLock.h"
#include "platform/RunFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace trel::platform;
using namespace trel::test;

namespace {

constexpr unsigned OtherUser = 65534;

std::string runOf(unsigned uid, const char* pid, const char* tag)
{
    return ".trel-" + std::to_string(uid) + "-" + pid + "-" + tag;
}

} // namespace

// Only temporaries of this user's runs whose lock is free go, wherever they lie in the tree (never
// through a link); a live run's, another user's, and names that merely look alike stay.
TEST(RunFiles, RemovesOnlyTheTemporariesOfThisUsersEndedRuns)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's files need root to make";
    }
    for (const bool wholeTree : {true, false}) {
        TempDir dir;
        const std::string root = dir.file("root/");
        const std::string me = std::to_string(::geteuid());
        const std::string dead = runOf(::geteuid(), "4242", "0badf00d");
        const std::string othersRun = runOf(OtherUser, "4243", "0badf00e");
        writeFile(root + dead + ".lock", "");
        writeFile(root + dead + "-0.tmp", "half");
        writeFile(root + "sub/deeper/" + dead + "-1.tmp", "half");
        writeFile(root + dead + "-2.tmp/treldb.sqlite3", "snapshot");
        writeFile(root + othersRun + ".lock", "");
        writeFile(root + othersRun + "-0.tmp", "theirs");
        writeFile(root + dead + "-3.tmp", "planted by someone else under my run's name");
        writeFile(dir.file("outside/") + dead + "-4.tmp", "reached only through a link");
        fs::create_directory_symlink(dir.file("outside"), root + "link");
        writeFile(root + ".trel-" + me + "-1-nothex00-0.tmp", "not a run's name");
        writeFile(root + "normal.txt", "kept");
        for (const auto& name : {othersRun + ".lock", othersRun + "-0.tmp", dead + "-3.tmp"}) {
            ASSERT_EQ(::lchown((root + name).c_str(), OtherUser, OtherUser), 0);
        }
        const auto live = RunFiles::begin(trel::platform::openFolder(root).get());
        ASSERT_TRUE(live);
        const std::string liveTemporary = live->temporaryName();
        writeFile(root + "sub/" + liveTemporary, "in progress");

        std::set<std::string> gone
            = {dead + ".lock", dead + "-0.tmp", dead + "-2.tmp/", dead + "-2.tmp/treldb.sqlite3"};
        if (wholeTree) {
            gone.insert("sub/deeper/" + dead + "-1.tmp");
        }
        std::vector<std::string> expected = listTree(root);
        std::erase_if(expected, [&](const std::string& path) { return gone.contains(path); });
        const size_t removed = removeDeadRunFiles(root, wholeTree);
        EXPECT_EQ(listTree(root), expected) << "whole tree " << wholeTree;
        EXPECT_EQ(removed, wholeTree ? 3u : 2u);
        EXPECT_TRUE(fs::exists(dir.file("outside/") + dead + "-4.tmp"));
    }
}

// The lock lives as long as the process: a run killed with SIGKILL leaves a lock that the next
// cleaner can take.
TEST(RunFiles, TheLockDiesWithItsProcess)
{
    TempDir dir;
    fs::create_directories(dir.file("f"));
    std::string out;
    // A child takes a lock and a temporary, reports, and is killed.
    const pid_t child = ::fork();
    if (child == 0) {
        const auto run = RunFiles::begin(openFolder(dir.file("f")).get());
        writeFile(dir.file("f/") + (run ? run->temporaryName() : std::string("failed")), "x");
        writeFile(dir.file("ready"), "");
        ::pause();
        ::_exit(0);
    }
    while (!fs::exists(dir.file("ready"))) {
        ::usleep(1000);
    }
    EXPECT_EQ(removeDeadRunFiles(dir.file("f"), false), 0u); // alive: nothing goes
    EXPECT_EQ(listTree(dir.file("f")).size(), 2u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(removeDeadRunFiles(dir.file("f"), false), 1u);
    EXPECT_TRUE(listTree(dir.file("f")).empty());
}

// A lock file's name taken by anything but a regular file (a FIFO someone planted, a folder, a
// link) is refused at once; the open never waits for a FIFO's writer.
TEST(ExclusiveFileLock, TakesOnlyARegularFile)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo.lock");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.lock");
    fs::create_directory(folder);
    const std::string link = dir.file("link.lock");
    fs::create_symlink(dir.file("target"), link);
    for (const std::string& taken : {fifo, folder, link}) {
        SCOPED_TRACE(taken);
        const ExclusiveFileLock lock(taken, 0600);
        EXPECT_EQ(lock.state(), ExclusiveFileLock::State::Failed);
        EXPECT_FALSE(lock.error().empty());
    }
    EXPECT_FALSE(fs::exists(dir.file("target")));

    const ExclusiveFileLock first(dir.file("free.lock"), 0600);
    EXPECT_EQ(first.state(), ExclusiveFileLock::State::Held);
    const ExclusiveFileLock second(dir.file("free.lock"), 0600);
    EXPECT_EQ(second.state(), ExclusiveFileLock::State::HeldElsewhere);
}
