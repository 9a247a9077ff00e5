/*
 * Drives the trelbackup tool through the shell. It packs a folder into a ZIP archive, checks the
 * archive with unzip and Python's zipfile, then runs the tool's verify and its unpack under each
 * --sync choice. Failing calls must exit with the expected status and print something. They must
 * also leave behind no archive, no file outside the destination and nothing in the shared folder.
 */
#include "RawZip.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace trel::test;

namespace {

std::string tool()
{
    // Quoted, so a space in binDir does not split the command.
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
    // The packed archive is readable and writable by its owner only.
    EXPECT_EQ(fs::status(dir.file("f.zip")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(runCommand("unzip -tq " + shellQuote(dir.file("f.zip")), &out), 0) << out;
    EXPECT_EQ(runCommand("python3 -c 'import sys, zipfile; print(*sorted(zipfile.ZipFile(sys.argv[1]).namelist()), "
                         "sep=\"\\n\")' "
                             + shellQuote(dir.file("f.zip")),
                         &out),
              0);
    EXPECT_EQ(out, "2023/图.png\na.txt\n");
    EXPECT_EQ(runCommand(tool() + " verify " + shellQuote(dir.file("f.zip")), &out), 0) << out;
    // The empty entry runs unpack with no option at all.
    for (const char* sync : {"", " --sync=fs", " --sync=each", " --sync=none"}) {
        // Each choice unpacks into its own folder, such as "dest --sync=fs".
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
    // A member name that climbs out of the destination with "../".
    writeFile(dir.file("bad.zip"), buildZip({{.name = "../x.txt", .data = "x"}}));
    writeFile(dir.file("overlap.zip"),
              buildZip({{.name = "x.txt", .data = "x"}, {.name = "x.txt", .data = "x", .noLocal = true}}));
    writeFile(dir.file("names/back\\slash.txt"), "b");
    writeFile(dir.file("names/ok.txt"), "o");
    writeFile(dir.file("good.zip"), buildZip({{.name = "g.txt", .data = "g"}}));
    // A folder the group may write: root (the tests' user) neither packs nor unpacks there.
    fs::create_directories(dir.file("shared"));
    // group_write is what makes the tool refuse this folder with status 4.
    fs::permissions(dir.file("shared"), fs::perms::group_write, fs::perm_options::add);
    struct Case
    {
        std::string arguments;
        int status;
    };
    // Status 1 covers missing, unsafe or overlapping input and an overlong name. Status 2 covers
    // usage errors, including --sync=later, which is reported before bad.zip is read. Status 4
    // covers a group-writable destination.
    const Case cases[] = {
        {"pack " + shellQuote(dir.file("missing")) + " " + shellQuote(dir.file("m.zip")), 1},
        {"pack " + shellQuote(dir.file("names")) + " " + shellQuote(dir.file("m.zip")), 1},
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
        // "../x.txt" from dest would land at this path, so its absence shows nothing escaped.
        EXPECT_FALSE(fs::exists(dir.file("m.zip")));
        EXPECT_FALSE(fs::exists(dir.file("x.txt")));
        EXPECT_TRUE(fs::is_empty(dir.file("shared")));
    }
}
