/*
 * Tests the INI reading and writing of TSetupIni and its inicodec helpers, and the folder names
 * AppPaths derives from the executable's path. Decoding and editing cases run on strings alone,
 * through findRawValue, decodeValue, parseInteger and setValue. The remaining tests work on real
 * files in a TempDir and check new-file permissions, refused writes, symbolic links, two processes
 * writing at once, FIFOs, directories and read-only folders. Some tests change umask and folder
 * modes and set them back before their folder is dropped, and one needs an effective user of root.
 */
#include "TestSupport.h"
#include "core/AppPaths.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace trel;
using trel::test::readFile;
using trel::test::TempDir;
using trel::test::writeFile;

// Each value is wrapped as "k=<line>" in section S so that finding, quote stripping and integer
// parsing are checked together; for example "$2A0A" decodes unchanged and parses as hex 2A0A =
// 10762, while "0xFFFFFFFF" is above INT32_MAX and falls back to -7.
TEST(IniDecoding, StringAndIntegerReadingRules)
{
    struct Case
    {
        std::string line; // value part of "k=<line>"
        std::string asString;
        // -7 marks a value parseInteger rejects, because value_or substitutes it for an empty
        // optional.
        int32_t asInteger; // with default -7
    } cases[] = {
        {"8080", "8080", 8080},
        {"  8080  ", "8080", 8080},
        {"\t8080\t", "8080", 8080},
        {"0x2A0A", "0x2A0A", 10762},
        {"0X2a0a", "0X2a0a", 10762},
        {"$2A0A", "$2A0A", 10762},
        {"-$10", "-$10", -16},
        {"-15", "-15", -15},
        {"+15", "+15", 15},
        {"", "", -7},
        {"80a", "80a", -7},
        {"true", "true", -7},
        {"0x", "0x", -7},
        {"$", "$", -7},
        {"- 5", "- 5", -7},
        {"2147483647", "2147483647", 2147483647},
        {"2147483648", "2147483648", -7},
        {"-2147483648", "-2147483648", INT32_MIN},
        {"-2147483649", "-2147483649", -7},
        {"0x7FFFFFFF", "0x7FFFFFFF", 2147483647},
        {"0xFFFFFFFF", "0xFFFFFFFF", -7},
        {"99999999999999999999", "99999999999999999999", -7},
        {"\"10.0.0.5\"", "10.0.0.5", -7},
        {"'42'", "42", 42},
        {" \"  spaced  \" ", "  spaced  ", -7},
        {"\"unbalanced", "\"unbalanced", -7},
        {"\"mixed'", "\"mixed'", -7},
        {"\"\"", "", -7},
        {"\"", "\"", -7},
        {"a=b", "a=b", -7},
        {"岚拓网格服务器", "岚拓网格服务器", -7},
    };
    // Quotes are stripped only when the same quote closes the value, as "'42'" shows; spaces
    // inside the quotes stay, while "\"mixed'" and a lone quote are kept as they are.
    for (const auto& c : cases) {
        const std::string content = "[S]\nk=" + c.line + "\n";
        const auto raw = inicodec::findRawValue(content, "S", "k");
        // ASSERT rather than EXPECT, because *raw below needs a value; even "k=" with nothing
        // after it must be found.
        ASSERT_TRUE(raw.has_value()) << c.line;
        const std::string decoded = inicodec::decodeValue(*raw);
        EXPECT_EQ(decoded, c.asString) << c.line;
        // Integers are parsed from the decoded string, so '42' still gives 42, whereas "- 5", "0x"
        // and "$" have no digits where they are needed and give the default.
        EXPECT_EQ(inicodec::parseInteger(decoded).value_or(-7), c.asInteger) << c.line;
    }
}

TEST(IniDecoding, LongValuesAreCutTo2047Characters)
{
    TempDir dir;
    const std::string ascii(3000, 'a');
    std::string chinese;
    // 2100 characters of three UTF-8 bytes each make 6300 bytes, well beyond the 2047-character
    // cut.
    for (int i = 0; i < 2100; ++i) {
        chinese += "网";
    }
    writeFile(dir.file("t.ini"), "[S]\na=" + ascii + "\nc=" + chinese + "\n");
    TSetupIni ini(dir.file("t.ini"));
    EXPECT_EQ(ini.ReadString("S", "a", ""), std::string(2047, 'a'));
    const std::string cut = ini.ReadString("S", "c", "");
    // 2047 characters times 3 bytes is 6141 bytes, so the limit counts characters, not bytes.
    EXPECT_EQ(cut.size(), 2047u * 3u); // whole characters, never a split UTF-8 sequence
}

TEST(IniReading, DefaultsSectionsCaseAndBooleans)
{
    TempDir dir;
    const std::string path = dir.file("TrelSetup.ini");
    // The file does not exist yet, so each read returns the default it was given.
    TSetupIni missing(path);
    EXPECT_EQ(missing.ReadString("Ini", "MainCaption", "岚拓网格服务器"), "岚拓网格服务器");
    EXPECT_EQ(missing.ReadInteger("PortSetup", "webport", 10506), 10506);
    EXPECT_TRUE(missing.ReadBool("BaseSetup", "autorun", true));

    // The text starts with a UTF-8 byte-order mark, uses CRLF, holds a key before any section and
    // repeats sections and keys under different case, to pin which occurrence each read takes.
    writeFile(path,
              "\xEF\xBB\xBF; comment\r\n"
              "orphan=1\r\n"
              "[ini]\r\n"
              "MainCaption=\r\n"
              "ShowAbout=\r\n"
              "[BaseSetup]\r\n"
              "autostart=true\r\n"
              "autorun=yes\r\n"
              "[BASESETUP]\r\n"
              "autostart=1\r\n"
              "[Other]\r\n"
              "autostart=2\r\n"
              "AUTORUN=2\r\n"
              "autorun=0\r\n"
              "[PortSetup]\r\n"
              "  webport = 8080  \r\n");
    TSetupIni ini(path);
    EXPECT_EQ(ini.ReadString("Ini", "MainCaption", "default"), ""); // present and empty
    EXPECT_EQ(ini.ReadInteger("Ini", "ShowAbout", 1), 1); // empty integer gives the default
    EXPECT_FALSE(ini.ReadBool("BaseSetup", "autostart", false)); // word: default, first section only
    EXPECT_TRUE(ini.ReadBool("basesetup", "autorun", true));
    EXPECT_TRUE(ini.ReadBool("Other", "autostart", false)); // 2 is true
    // AUTORUN=2 matches "autorun" without regard to case and comes before autorun=0, so it wins.
    EXPECT_TRUE(ini.ReadBool("Other", "autorun", false)); // first of duplicated keys
    // Spaces around both key and value are trimmed, and section and key names are matched without
    // regard to case.
    EXPECT_EQ(ini.ReadInteger("portsetup", "WEBPORT", 10506), 8080);
    EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none"); // keys before any section belong to none
}

TEST(IniWriting, EditRules)
{
    // setValue returns the whole edited text: a new key goes after the section's last line before
    // trailing blank lines, a new section goes at the end, and CR and LF are removed from the
    // value, so "a\r\n[B]\ny=1" stays on the single line "x=a[B]y=1".
    struct Case
    {
        const char* name;
        std::string before;
        std::string section, key, value;
        std::string after;
    } cases[] = {
        {"new file", "", "PortSetup", "webport", "10506", "[PortSetup]\nwebport=10506\n"},
        {"replace in place keeps neighbours",
         "; top\n[FileSetup]\n; note\nFileSize = 256 \nother=x\n",
         "FileSetup",
         "filesize",
         "300",
         "; top\n[FileSetup]\n; note\nFileSize=300\nother=x\n"},
        {"new key goes at the end of its section before blank lines",
         "[A]\nx=1\n\n[B]\ny=2\n",
         "a",
         "z",
         "3",
         "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
        {"new key in an empty section", "[A]\n[B]\n", "A", "k", "v", "[A]\nk=v\n[B]\n"},
        {"new section appended to a file without final newline", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\n[B]\nk=v\n"},
        {"new key after a last line without newline", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v\n"},
        {"CRLF kept and used for new lines", "[A]\r\nx=1\r\n", "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
        {"first duplicated section and key written",
         "[A]\nx=1\nx=2\n[a]\nx=3\n",
         "A",
         "X",
         "9",
         "[A]\nx=9\nx=2\n[a]\nx=3\n"},
        {"empty value keeps the key", "[A]\nx=1\n", "A", "x", "", "[A]\nx=\n"},
        {"line breaks in a value cannot forge keys", "", "A", "x", "a\r\n[B]\ny=1", "[A]\nx=a[B]y=1\n"},
        {"unknown lines untouched",
         "[A]\nno equals here\n  [B] trailing\nk=1\n",
         "B",
         "k",
         "2",
         "[A]\nno equals here\n  [B] trailing\nk=2\n"},
        {"chinese value", "[A]\n", "A", "name", "岚拓", "[A]\nname=岚拓\n"},
    };
    for (const auto& c : cases) {
        // The case name printed on failure tells which case broke.
        EXPECT_EQ(inicodec::setValue(c.before, c.section, c.key, c.value), c.after) << c.name;
    }
}

TEST(IniWriting, WritesReachTheFileAndNewFileIsPrivate)
{
    TempDir dir;
    const std::string path = dir.file("TrelSetup.ini");
    {
        TSetupIni ini(path);
        // In a fresh file the first write makes [PortSetup], the second adds to it and the third
        // appends [DataBack], giving the text checked below.
        ini.WriteInteger("PortSetup", "webport", -5);
        ini.WriteBool("PortSetup", "autoset", false);
        ini.WriteString("DataBack", "BackPath", "/srv/备份");
        // Reads on the same object see the values just written.
        EXPECT_EQ(ini.ReadInteger("PortSetup", "webport", 0), -5);
        EXPECT_FALSE(ini.ReadBool("PortSetup", "autoset", true));
    }
    // A bool is stored as 0 or 1, here autoset=0.
    EXPECT_EQ(readFile(path), "[PortSetup]\nwebport=-5\nautoset=0\n[DataBack]\nBackPath=/srv/备份\n");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file the writer creates gets 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(path.c_str(), 0644);
    // A temporary object writes once; the 0644 set above survives, so an existing file's mode is
    // kept rather than reset.
    TSetupIni(path).WriteString("PortSetup", "serverip", "x");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its permission bits";
}

TEST(IniWriting, NewFileIsPrivateOrSharedWithTheGroupAsItsFolderIs)
{
    struct Case
    {
        const char* name;
        mode_t folder;
        // The mode the new file must end with, special bits included.
        mode_t expected;
    } cases[] = {
        {"the user's own folder", 0755, 0600},
        {"a folder the group shares", 02770, 0660},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
        const std::string path = dir.file("TrelSetup.ini");
        ::umask(0); // the mode is set, not left to the umask
        TSetupIni(path).WriteInteger("PortSetup", "webport", 8080);
        ::umask(022);
        struct stat st
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Masking with 07777 also checks that no setuid, setgid or sticky bit reaches the file.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    }
}

TEST(IniWriting, RefusedWritesRaiseAndLeaveTheFileAsItWas)
{
    // A read-only file; a new file in a folder that takes no new file.
    for (const bool existing : {true, false}) {
        TempDir dir;
        const std::string path = dir.file("TrelSetup.ini");
        TSetupIni ini(path);
        // The existing case first writes a file and makes it 0444; the new case makes the folder
        // 0555 so nothing can be created in it.
        if (existing) {
            ini.WriteInteger("PortSetup", "webport", 8080);
            ::chmod(path.c_str(), 0444);
        } else {
            ::chmod(dir.path().c_str(), 0555);
        }
        try {
            ini.WriteInteger("PortSetup", "port", 1);
            FAIL() << "write was not refused";
        } catch (const trel::Error& e) {
            // The error text names the path the object was given.
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
        if (existing) {
            // The refused write leaves the earlier content exactly.
            EXPECT_EQ(readFile(path), "[PortSetup]\nwebport=8080\n") << "earlier writes stay, nothing else changes";
        } else {
            // A refused first write leaves no file behind.
            EXPECT_FALSE(trel::test::fileExists(path));
        }
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(path.c_str(), 0644);
    }
}

namespace {

// Names come back sorted, so the comparisons below do not depend on directory order and catch any
// leftover file.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ino_t inodeOf(const std::string& path)
{
    struct stat st
    {
    };
    // Returns 0 when stat fails, which never equals a real inode taken earlier.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(IniFile, SymbolicLinkStaysALinkAndTheFileItLeadsToIsWritten)
{
    struct Case
    {
        const char* name;
        std::string link; // what the link at bin/TrelSetup.ini holds
        std::string target; // the file it leads to, below the temporary folder
        bool targetExists;
    } cases[] = {
        {"absolute link", "", "etc/trel.ini", true},
        {"relative link", "../etc/trel.ini", "etc/trel.ini", true},
        {"link to a link", "../etc/step", "etc/trel.ini", true},
        {"link to a file still to be made", "../etc/trel.ini", "etc/trel.ini", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(dir.file("etc"));
        const std::string target = dir.file(c.target);
        if (c.targetExists) {
            writeFile(target, "[Ini]\nMainCaption=x\n");
            ::chmod(target.c_str(), 0640);
        }
        ::symlink("trel.ini", dir.file("etc/step").c_str());
        // "link to a link" goes bin/TrelSetup.ini to ../etc/step to trel.ini, and etc/step is made
        // in every case.
        const std::string link = c.link.empty() ? target : c.link;
        const std::string path = dir.file("bin/TrelSetup.ini");
        ASSERT_EQ(::symlink(link.c_str(), path.c_str()), 0) << c.name;

        // Two separate objects write, so the second has to find its way through the link again.
        TSetupIni(path).WriteInteger("PortSetup", "webport", 8080);
        TSetupIni(path).WriteString("PortSetup", "serverip", "10.0.0.5");

        // The link text is unchanged, so writing did not replace the link with a regular file.
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), link) << c.name;
        EXPECT_EQ(readFile(target),
                  std::string(c.targetExists ? "[Ini]\nMainCaption=x\n" : "")
                      + "[PortSetup]\nwebport=8080\nserverip=10.0.0.5\n")
            << c.name;
        EXPECT_EQ(TSetupIni(path).ReadInteger("PortSetup", "webport", 0), 8080) << c.name;
        struct stat st
        {
        };
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // An existing target keeps 0640; a target the write had to create gets 0600 like any new
        // file.
        EXPECT_EQ(st.st_mode & 0777, c.targetExists ? 0640u : 0600u) << c.name;
        EXPECT_EQ(folderEntries(dir.file("bin")), std::vector<std::string> {"TrelSetup.ini"}) << c.name;
        // Only step and trel.ini are in etc, so nothing else is left in either folder.
        EXPECT_EQ(folderEntries(dir.file("etc")), (std::vector<std::string> {"step", "trel.ini"})) << c.name;
    }
}

TEST(IniFile, LinkIsFollowedOnlyWhereNoOneElseCouldHaveLaidIt)
{
    constexpr uid_t Nobody = 65534;
    // The test needs root to hand the link to uid 65534 with lchown; it fails rather than skips
    // otherwise.
    ASSERT_EQ(::geteuid(), 0u) << "the cases hand entries to another user";
    struct Case
    {
        const char* name;
        mode_t linkFolder; // the folder that holds the link
        uid_t linkOwner;
        mode_t targetFolder; // the folder that holds the file it leads to
        mode_t targetMode;
        // Expected: a link is followed only where its folder is not writable by others (sticky
        // excepted), the link belongs to this user, and the target's folder is not open to others
        // or a shared group; a group-writable target file is allowed.
        bool followed;
    } cases[] = {
        {"own link in own folders", 0755, 0, 0755, 0600, true},
        {"target file the group may write, in root's folder", 0755, 0, 0755, 0660, true},
        {"own link in a sticky folder", 01777, 0, 0755, 0600, true},
        {"link in a folder others may write", 0777, 0, 0755, 0600, false},
        {"link owned by another user", 01777, Nobody, 0755, 0600, false},
        {"target in a folder others may write", 0755, 0, 0777, 0600, false},
        {"target in a folder the group shares", 0755, 0, 02770, 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(dir.file("etc"));
        const std::string target = dir.file("etc/trel.ini");
        const std::string content = "[PortSetup]\nwebport=8080\n";
        writeFile(target, content);
        ::chmod(target.c_str(), c.targetMode);
        ::chmod(dir.file("bin").c_str(), c.linkFolder);
        ::chmod(dir.file("etc").c_str(), c.targetFolder);
        const std::string path = dir.file("bin/TrelSetup.ini");
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        // lchown changes the link itself, not the file it leads to.
        ASSERT_EQ(::lchown(path.c_str(), c.linkOwner, 0), 0);

        TSetupIni ini(path);
        // A link that is not followed reads as no file at all, giving the default.
        EXPECT_EQ(ini.ReadInteger("PortSetup", "webport", 10506), c.followed ? 8080 : 10506);
        try {
            ini.WriteInteger("PortSetup", "port", 1);
            EXPECT_TRUE(c.followed) << "write was not refused";
        } catch (const trel::Error& e) {
            EXPECT_FALSE(c.followed);
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path + ": not a regular file");
        }
        // A refused write leaves the target's bytes untouched.
        EXPECT_EQ(readFile(target), c.followed ? content + "port=1\n" : content);
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), target) << "the link stays";
    }
}

// Two forked writers each add 200 keys to their own section, each through a fresh TSetupIni, so
// every write reads the file anew; losing none shows the read-modify-write is serialised between
// processes.
TEST(IniFile, TwoProcessesWritingAtOnceLoseNothing)
{
    TempDir dir;
    const std::string path = dir.file("TrelSetup.ini");
    constexpr int KeysEach = 200;
    std::vector<pid_t> writers;
    for (const char* name : {"first", "second"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child any exception becomes exit code 1, and _exit skips the parent's gtest
        // handlers and destructors.
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < KeysEach; ++i) {
                    TSetupIni(path).WriteInteger(name, "key" + std::to_string(i), i);
                }
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    const std::string content = readFile(path);
    int kept = 0;
    for (const char* name : {"first", "second"}) {
        for (int i = 0; i < KeysEach; ++i) {
            kept += TSetupIni(path).ReadInteger(name, "key" + std::to_string(i), -1) == i ? 1 : 0;
        }
    }
    EXPECT_EQ(kept, 2 * KeysEach);
    // 400 key lines plus 2 section headers make 402 newlines.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2 * KeysEach + 2) << "two sections, every key once";
}

TEST(IniFile, SomethingOtherThanAFileIsRefusedWithoutBlocking)
{
    ::alarm(60); // a read that blocks ends the test instead of hanging it
    for (const bool fifo : {true, false}) {
        TempDir dir;
        const std::string path = dir.file("TrelSetup.ini");
        // A FIFO with no writer would block an open for reading, and a directory cannot be read as
        // text; both must be turned down.
        ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        TSetupIni ini(path);
        // Reading something other than a regular file gives the default.
        EXPECT_EQ(ini.ReadInteger("PortSetup", "webport", 10506), 10506);
        try {
            ini.WriteInteger("PortSetup", "webport", 8080);
            ADD_FAILURE() << "write was not refused";
        } catch (const trel::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path + ": not a regular file");
        }
        struct stat st
        {
        };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << "left where it was";
        // The refused write created nothing beside the entry.
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string> {"TrelSetup.ini"});
    }
    ::alarm(0);
}

TEST(IniFile, WritableFileInAFolderThatTakesNoNewFileIsRewrittenInPlace)
{
    TempDir dir;
    const std::string path = dir.file("TrelSetup.ini");
    // serverip starts long so that the shorter rewrite must truncate the file rather than leave a
    // tail.
    writeFile(path, "; hand-written\n[PortSetup]\nwebport=10506\nserverip=a-rather-long-host-name\n");
    ::chmod(path.c_str(), 0644);
    const ino_t before = inodeOf(path);
    ::chmod(dir.path().c_str(), 0555);

    // With the folder at 0555 no new file can be made beside the old one, so the write has to go
    // into the existing file itself.
    TSetupIni ini(path);
    ini.WriteInteger("PortSetup", "webport", 8080);
    ini.WriteString("PortSetup", "serverip", "h");
    ::chmod(dir.path().c_str(), 0755);

    EXPECT_EQ(readFile(path), "; hand-written\n[PortSetup]\nwebport=8080\nserverip=h\n")
        << "shorter content, no tail left";
    // The inode is unchanged, so the same file was rewritten, not replaced.
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string> {"TrelSetup.ini"});
}

TEST(AppPaths, InstallRootAndServerDataFolder)
{
    // An empty second argument makes serverDataFolder fall back to /var/lib/trelgridserver/.
    const auto paths = AppPaths::forExecutable("/srv/trel/bin/trelgridmanage", "");
    EXPECT_EQ(paths.managerFolder, "/srv/trel/bin/");
    // The install root is the manager folder with its last four characters removed, which for
    // "bin/" is its parent.
    EXPECT_EQ(paths.installRoot(), "/srv/trel/");
    EXPECT_EQ(paths.iniFileName(), "/srv/trel/bin/TrelSetup.ini");
    EXPECT_EQ(paths.uploadedFilesFolder(), "/srv/trel/app/html/file");
    EXPECT_EQ(paths.serverDataFolder, "/var/lib/trelgridserver/");
    EXPECT_EQ(installRootOf("/srv/manager/"), "/srv/mana"); // four characters, whatever the name
    EXPECT_EQ(serverDataFolderFor("/demo/profile"), "/demo/profile/trelgridserver/");
    // A trailing slash on the profile does not double the separator.
    EXPECT_EQ(serverDataFolderFor("/demo/profile/"), "/demo/profile/trelgridserver/");
}
