#include "RawZip.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace trel::test;

namespace {

std::string tool()
{
    return shellQuote(binDir() + "/trelbackup");
}

} // namespace

TEST(TrelBackupTool, PacksAndUnpacksAFolder)
{
    TempDir dir;
    writeFile(dir.file("src/2023/图.png"), "png");
    writeFile(dir.file("src/a.txt"), std::string(100000, 'a'));
    std::string out;
    ASSERT_EQ(runCommand(tool() + " pack " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("f.zip")), &out),
              0)
        << out;
    EXPECT_EQ(fs::status(dir.file("f.zip")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(runCommand("unzip -tq " + shellQuote(dir.file("f.zip")), &out), 0) << out;
    EXPECT_EQ(runCommand("python3 -c 'import sys, zipfile; print(*sorted(zipfile.ZipFile(sys.argv[1]).namelist()), "
                         "sep=\"\\n\")' "
                             + shellQuote(dir.file("f.zip")),
                         &out),
              0);
    EXPECT_EQ(out, "2023/图.png\na.txt\n");
    EXPECT_EQ(runCommand(tool() + " verify " + shellQuote(dir.file("f.zip")), &out), 0) << out;
    for (const char* sync : {"", " --sync=fs", " --sync=each", " --sync=none"}) {
        const std::string dest = dir.file(std::string("dest") + sync);
        ASSERT_EQ(
            runCommand(tool() + " unpack" + sync + " " + shellQuote(dir.file("f.zip")) + " " + shellQuote(dest), &out),
            0)
            << sync << ": " << out;
        EXPECT_EQ(readFile(dest + "/2023/图.png"), "png") << sync;
        EXPECT_EQ(readFile(dest + "/a.txt"), std::string(100000, 'a')) << sync;
    }
}

TEST(TrelBackupTool, FailuresExitNonZeroWithAMessageAndLeaveNothing)
{
    TempDir dir;
    writeFile(dir.file("bad.zip"), buildZip({{.name = "../x.txt", .data = "x"}}));
    writeFile(dir.file("overlap.zip"),
              buildZip({{.name = "x.txt", .data = "x"}, {.name = "x.txt", .data = "x", .noLocal = true}}));
    writeFile(dir.file("names/ok.txt"), "o");
    writeFile(dir.file("good.zip"), buildZip({{.name = "g.txt", .data = "g"}}));
    // A folder the group may write: root (the tests' user) neither packs nor unpacks there.
    fs::create_directories(dir.file("shared"));
    fs::permissions(dir.file("shared"), fs::perms::group_write, fs::perm_options::add);
    struct Case
    {
        std::string arguments;
        int status;
    };
    const Case cases[] = {
        {"pack " + shellQuote(dir.file("missing")) + " " + shellQuote(dir.file("m.zip")), 1},
        {"pack " + shellQuote(dir.file("names")) + " " + shellQuote(dir.file(std::string(256, 'm'))), 1},
        {"unpack " + shellQuote(dir.file("overlap.zip")) + " " + shellQuote(dir.file("dest")), 1},
        {"unpack " + shellQuote(dir.file("bad.zip")) + " " + shellQuote(dir.file("dest")), 1},
        {"unpack " + shellQuote(dir.file("none.zip")) + " " + shellQuote(dir.file("dest")), 1},
        {"verify " + shellQuote(dir.file("overlap.zip")), 1},
        {"unpack --sync=later " + shellQuote(dir.file("bad.zip")) + " " + shellQuote(dir.file("dest")), 2},
        {"frobnicate a b", 2},
        {"pack onlyone", 2},
        {"pack " + shellQuote(dir.file("names")) + " " + shellQuote(dir.file("shared/m.zip")), 4},
        {"unpack " + shellQuote(dir.file("good.zip")) + " " + shellQuote(dir.file("shared/dest")), 4},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(runCommand(tool() + " " + c.arguments, &out), c.status) << c.arguments;
        EXPECT_FALSE(out.empty()) << c.arguments;
        EXPECT_FALSE(fs::exists(dir.file("m.zip")));
        EXPECT_FALSE(fs::exists(dir.file("x.txt")));
        EXPECT_TRUE(fs::is_empty(dir.file("shared")));
    }
}

// Files whose names a restore could not give back are left out, named on stderr (at most 20, the
// rest counted), and the rest is archived and verified; the exit status says the backup is
// incomplete. Temporaries of backup and restore runs are never archived.
TEST(TrelBackupTool, PackLeavesOutNamesARestoreCouldNotGiveBack)
{
    TempDir dir;
    writeFile(dir.file("src/ok.txt"), "o");
    writeFile(dir.file("src/sub/fine.txt"), "f");
    writeFile(dir.file("src/.trel-0-12-0badf00d-3.tmp"), "half-written");
    writeFile(dir.file("src/sub/.trel-0-12-0badf00d.lock"), "");
    writeFile(dir.file("src/sub/back\\slash.txt"), "b");
    writeFile(dir.file("src/bad\xff\xfe.txt"), "x");
    for (int i = 0; i < 20; ++i) {
        writeFile(dir.file("src/many/w\\" + std::to_string(i)), "w");
    }
    std::string out;
    EXPECT_EQ(runCommand(tool() + " pack " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("p.zip")), &out),
              3);
    EXPECT_NE(out.find("备份未完成：22个文件未备份："), std::string::npos) << out;
    EXPECT_NE(out.find("bad\\xFF\\xFE.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("等22个"), std::string::npos) << out;
    size_t names = 0;
    for (size_t at = out.find("、"); at != std::string::npos; at = out.find("、", at + 1)) {
        ++names;
    }
    EXPECT_EQ(names + 1, 20u) << out;
    EXPECT_EQ(runCommand("unzip -Z1 " + shellQuote(dir.file("p.zip")), &out), 0) << out;
    EXPECT_EQ(out, "ok.txt\nsub/fine.txt\n");
    EXPECT_EQ(runCommand(tool() + " verify " + shellQuote(dir.file("p.zip")), &out), 0) << out;
}

namespace {

// Starts trelbackup with `arguments` and kills it with SIGKILL after `delay` (or lets it end when
// that is longer than it runs). Returns the wall time it ran.
std::chrono::microseconds runKilledAfter(const std::vector<std::string>& arguments, std::chrono::microseconds delay)
{
    const std::string program = binDir() + "/trelbackup";
    std::vector<char*> argv {const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start >= delay) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(500);
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

bool hasRunFile(const std::vector<std::string>& paths)
{
    return std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.find(".trel-") != p.npos; });
}

} // namespace

// Packs and restores killed at several moments: nothing under a real name is ever half-written,
// the next run into the same folder leaves no temporary behind, and a pack never archives one.
TEST(TrelBackupTool, RunsKilledAtAnyMomentLeaveNothingBehind)
{
    TempDir dir;
    const std::string src = dir.file("src/");
    std::mt19937 random(7);
    for (int i = 0; i < 1200; ++i) {
        std::string data(1000 + random() % 3000, ' ');
        for (auto& c : data) {
            c = char('a' + random() % 16);
        }
        writeFile(src + "d" + std::to_string(i % 10) + "/f" + std::to_string(i), data);
    }
    writeFile(src + "big.bin", std::string(6 << 20, 'b'));
    const std::string backups = dir.file("backups/");
    fs::create_directories(backups);
    const std::string good = dir.file("good.zip");
    const auto packTime = runKilledAfter({"pack", src, good}, std::chrono::hours(1));
    ASSERT_EQ(runCommand(tool() + " verify " + shellQuote(good)), 0);
    const auto unpackTime = runKilledAfter({"unpack", good, dir.file("probe")}, std::chrono::hours(1));
    const std::vector<std::string> sourceTree = listTree(src);
    ASSERT_EQ(listTree(dir.file("probe")), sourceTree);

    int killedPacks = 0;
    int killedUnpacks = 0;
    for (const double at : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95}) {
        const std::string archive = backups + "killed" + std::to_string(int(at * 100)) + ".zip";
        const auto packDelay = std::chrono::microseconds(int64_t(double(packTime.count()) * at));
        killedPacks += runKilledAfter({"pack", src, archive}, packDelay) < packTime;
        if (fs::exists(archive)) {
            EXPECT_EQ(runCommand(tool() + " verify " + shellQuote(archive)), 0) << archive;
        }
        std::string out;
        ASSERT_EQ(runCommand(tool() + " pack " + shellQuote(src) + " " + shellQuote(backups + "next.zip"), &out), 0)
            << out;
        EXPECT_FALSE(hasRunFile(listTree(backups))) << at << ": " << ::testing::PrintToString(listTree(backups));

        // Into new folders (made under a temporary name) and over files restored before.
        const std::string target
            = at == 0.2 || at == 0.6 ? dir.file("fresh" + std::to_string(int(at * 100)) + "/") : dir.file("target/");
        fs::create_directories(target);
        const auto unpackDelay = std::chrono::microseconds(int64_t(double(unpackTime.count()) * at));
        killedUnpacks += runKilledAfter({"unpack", good, target}, unpackDelay) < unpackTime;
        for (const auto& path : listTree(target)) {
            if (!path.ends_with("/") && path.find(".trel-") == std::string::npos) {
                EXPECT_EQ(readFile(target + path), readFile(src + path)) << at << ": " << path;
            }
        }
        ASSERT_EQ(runCommand(tool() + " pack " + shellQuote(target) + " " + shellQuote(dir.file("again.zip")), &out), 0)
            << out;
        ASSERT_EQ(runCommand("python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())' "
                                 + shellQuote(dir.file("again.zip")),
                             &out),
                  0)
            << out;
        EXPECT_EQ(out.find(".trel-"), std::string::npos) << at << ": " << out;
        ASSERT_EQ(runCommand(tool() + " unpack " + shellQuote(good) + " " + shellQuote(target), &out), 0) << out;
        EXPECT_EQ(listTree(target), sourceTree) << at;
    }
    // The moments must have hit running processes, or the test proves nothing.
    EXPECT_GE(killedPacks, 4);
    EXPECT_GE(killedUnpacks, 4);
}
