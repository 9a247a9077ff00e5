#include "RawZip.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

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
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(runCommand(tool() + " " + c.arguments, &out), c.status) << c.arguments;
        EXPECT_FALSE(out.empty()) << c.arguments;
        EXPECT_FALSE(fs::exists(dir.file("m.zip")));
        EXPECT_FALSE(fs::exists(dir.file("x.txt")));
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
