/*
 * Tests the ZIP writer and reader through round trips, field-by-field checks of the classic
 * format, archives made by external tools (unzip, Python's zipfile, bsdtar), and hand-built
 * unusual or hostile archives from buildZip. The helpers in the anonymous namespaces build sample
 * trees and crafted archives. Each test works inside its own TempDir, calls writeArchive,
 * extractArchive or readDirectory, and then checks the resulting files, modes, error messages and
 * progress reports. Some tests change process-wide state, the umask through Umask and TZ through
 * setenv, and restore it afterwards. Tests that run external tools need unzip, python3 and bsdtar
 * on the PATH.
 */
#include "RawZip.h"
#include "TestSupport.h"
#include "backup/ZipArchive.h"
#include "core/TrelError.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace trel::backup;
using namespace trel::test;

namespace {

// Gives the same bytes for the same seed on every platform, because std::mt19937's output sequence
// is fixed by the standard. Each byte is the low 8 bits of one 32-bit draw, so the data is
// practically incompressible.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = char(gen());
    }
    return s;
}

// Repeats numbered lines that contain multi-byte UTF-8 text until there are at least n bytes, then
// cuts to exactly n. The cut may fall inside a multi-byte character. The text compresses well,
// unlike randomBytes. Example: line i = 3 carries 3 * 7 % 13 = 8.
std::string textBytes(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        s += "line " + std::to_string(i) + " of the uploaded report, 数据 " + std::to_string(i * 7 % 13) + "\n";
    }
    s.resize(n);
    return s;
}

// Files of every kind the backups meet: small, empty, larger than several pieces, random,
// Chinese names, nested folders.
std::map<std::string, std::string> sampleFiles()
{
    // With smallPieces' 32768-byte chunks, big.log (300000 bytes) spans 10 pieces, random.bin
    // (100000 bytes) spans 4, and the 5000-byte report fits in one. Tests that count entries rely
    // on exactly these six files.
    return {
        {"a.txt", "hello"},
        {"empty.dat", ""},
        {"2023/报告 一.txt", textBytes(5000)},
        {"2023/08/big.log", textBytes(300000)},
        {"2023/08/random.bin", randomBytes(100000, 7)},
        {".hidden", "secret"},
    };
}

// Names may contain '/', so the written tree gets subfolders such as 2023/08.
void writeTree(const std::string& root, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, content] : files) {
        writeFile(root + "/" + name, content);
    }
}

// Only the listed files are compared; extra files in the tree go unnoticed. EXPECT_TRUE with ==,
// rather than EXPECT_EQ, keeps a failure from printing hundreds of kilobytes of content.
void expectTree(const std::string& root, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(readFile(root + "/" + name) == content) << "content of " << name;
    }
}

// listTree marks folders with a trailing '/', as the expected lists in the tests show. Dropping
// those entries leaves only the file paths.
std::vector<std::string> fileNamesOnly(const std::string& root)
{
    std::vector<std::string> out;
    for (const auto& p : listTree(root)) {
        if (p.back() != '/') {
            out.push_back(p);
        }
    }
    return out;
}

// A chunk size far below the larger sample files, combined with two threads, makes the writer
// split and join deflate streams. Packing without these options would keep each file in one piece.
PackOptions smallPieces()
{
    PackOptions options;
    options.chunkSize = 32768; // several pieces per larger file, so the joined stream is exercised
    options.threads = 2;
    return options;
}

// 200 central entries for one deflated megabyte of zeros: a tiny archive that would unpack to
// 200 MB.
std::string overlapBomb()
{
    // Member 0 is the only one with a local header and compressed data. Every later member has
    // noLocal set and a central offset of 0, so all of their central entries point at member 0's
    // single stream.
    std::vector<RawMember> members(201, RawMember {.name = "zeros.bin", .data = std::string(1 << 20, '\0')});
    for (size_t i = 1; i < members.size(); ++i) {
        members[i].noLocal = true;
        members[i].centralOffset = 0;
    }
    return buildZip(members);
}

// A stored member whose data is a whole second member, local header included.
std::string nestedMember()
{
    // Method 0 stores the data verbatim, so the inner member's local record can be cut out byte
    // for byte and reused as another member's data.
    const RawMember inner {.name = "b.txt", .data = "bbb", .method = 0};
    const std::string innerZip = buildZip({inner});
    // The cut keeps the local header, the name "b.txt" and the three data bytes. This assumes
    // buildZip writes no local extra field and no descriptor for this member.
    const std::string innerLocal = innerZip.substr(0, zip::LocalHeaderSize + inner.name.size() + inner.data.size());
    RawMember outer {.name = "a.txt", .data = innerLocal, .method = 0};
    RawMember shared = inner;
    shared.noLocal = true;
    // The outer member starts at offset 0, so its stored data, which is the inner local header,
    // begins right after its own local header and the 5-byte name "a.txt". The shared central
    // entry points exactly there, into a's data.
    shared.centralOffset = uint32_t(zip::LocalHeaderSize + outer.name.size());
    return buildZip({outer, shared});
}

// 65,537 members: the end record's 16-bit count says 1.
std::string tooManyEntries()
{
    // 65537 members overflow the classic 16-bit entry count: 65537 mod 65536 = 1. A reader that
    // trusted the count would see a single entry.
    std::vector<RawMember> members;
    members.reserve(65537);
    for (int i = 0; i < 65537; ++i) {
        members.push_back({.name = std::to_string(i), .data = "", .method = 0});
    }
    return buildZip(members);
}

mode_t modeOf(const std::string& path)
{
    // Value-initialised so that a failing stat, whose result is not checked, yields mode 0 rather
    // than garbage. The mask keeps the permission, setuid, setgid and sticky bits.
    struct stat st
    {
    };
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the process umask for one test.
class Umask
{
public:
    // ::umask returns the previous mask, which the destructor puts back. The restore therefore
    // happens even when an ASSERT leaves the test early.
    explicit Umask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// Walks the end record and then each central entry and its local header by raw offset, as laid out
// in the ZIP format, and finally extracts the archive to check the contents.
TEST(ZipWriter, WritesTheClassicFormatFieldByField)
{
    TempDir dir;
    const std::string src = dir.file("src");
    writeTree(src, sampleFiles());
    // Taking all write bits away from a.txt should make the writer set the DOS read-only
    // attribute, which is checked at offset 38 below.
    fs::permissions(src + "/a.txt",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string archive = dir.file("out.zip");
    auto sources = listFolderFiles(src);
    ASSERT_EQ(sources.size(), 6u);
    writeArchive(sources, archive, smallPieces());

    const std::string bytes = readFile(archive);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    using namespace zip;
    // The end record sits in the last EndRecordSize bytes only when there is no archive comment,
    // and that is verified at offset 20.
    const unsigned char* end = p + bytes.size() - EndRecordSize;
    ASSERT_EQ(get32(end), EndRecordSignature);
    // Offset 10 of the end record holds the total number of entries, which must equal the six
    // sample files.
    EXPECT_EQ(get16(end + 10), 6);
    EXPECT_EQ(get16(end + 20), 0); // no comment
    const uint32_t directoryOffset = get32(end + 16);
    // The directory's offset plus its size (offset 12) must land exactly on the end record:
    // nothing lies between the directory and the end record.
    EXPECT_EQ(directoryOffset + get32(end + 12), bytes.size() - EndRecordSize);
    size_t at = directoryOffset;
    std::map<std::string, std::string> expected = sampleFiles();
    for (int i = 0; i < 6; ++i) {
        const unsigned char* c = p + at;
        ASSERT_EQ(get32(c), CentralHeaderSignature);
        EXPECT_EQ(get16(c + 4), 20); // made by 2.0 on MS-DOS
        // Version needed to extract. Flags 0x0800 set only bit 11 (UTF-8 names), so there is no
        // encryption and no data descriptor. Method 8 is deflate, used even for the empty file and
        // the random data.
        EXPECT_EQ(get16(c + 6), 20);
        EXPECT_EQ(get16(c + 8), 0x0800);
        EXPECT_EQ(get16(c + 10), 8);
        const std::string name(reinterpret_cast<const char*>(c + 46), get16(c + 28));
        // Extra-field and comment lengths are both zero. This is what lets the walk step to the
        // next entry by 46 plus the name length at the end of the loop.
        EXPECT_EQ(get16(c + 30), 0);
        EXPECT_EQ(get16(c + 32), 0);
        ASSERT_TRUE(expected.count(name)) << name;
        const std::string& content = expected[name];
        // The CRC and the uncompressed size (offset 24) must describe the whole file, even though
        // the writer compressed it in separate pieces. The compressed size at offset 20 is not
        // checked here.
        EXPECT_EQ(get32(c + 16), crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
        EXPECT_EQ(get32(c + 24), content.size());
        EXPECT_EQ(get32(c + 38), name == "a.txt" ? 1u : 0u) << name;

        std::tm local {};
        // Converts the source file's modification time from file_clock to system_clock and then to
        // time_t, and breaks it down in local time. The DOS fields at offsets 12 and 14 must hold
        // that local time in DOS encoding.
        const std::time_t mtime
            = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(fs::last_write_time(src + "/" + name))));
        localtime_r(&mtime, &local);
        const DosDateTime dos = toDosDateTime(local);
        EXPECT_EQ(get16(c + 12), dos.time);
        EXPECT_EQ(get16(c + 14), dos.date);

        // The local header carries the same values, written after the data for long members.
        const unsigned char* l = p + get32(c + 42);
        ASSERT_EQ(get32(l), LocalHeaderSignature);
        EXPECT_EQ(get16(l + 4), 20);
        EXPECT_EQ(get16(l + 6), 0x0800);
        // Local bytes 14..25 (CRC, compressed size, uncompressed size) must equal central bytes
        // 16..27 exactly.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(l + 14), 12),
                  std::string(reinterpret_cast<const char*>(c + 16), 12));
        // No local extra field, matching the central entry.
        EXPECT_EQ(get16(l + 28), 0);
        at += 46 + name.size();
    }

    TempDir out;
    // The archive must also extract back to the original contents.
    extractArchive(archive, out.path());
    expectTree(out.path(), sampleFiles());
}

TEST(ZipWriter, OtherToolsAcceptItsArchives)
{
    TempDir dir;
    writeTree(dir.file("src"), sampleFiles());
    const std::string archive = dir.file("out.zip");
    writeArchive(listFolderFiles(dir.file("src")), archive, smallPieces());

    std::string output;
    // unzip -t decompresses every member and checks its CRC without writing any files.
    EXPECT_EQ(runCommand("unzip -t " + shellQuote(archive), &output), 0) << output;
    // The script lets zipfile verify every CRC, then prints big.log's length and the first name in
    // sort order. ".hidden" comes first because '.' sorts before '2' and 'a'.
    const std::string python = "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "print(len(z.read('2023/08/big.log')), sorted(z.namelist())[0])\n";
    writeFile(dir.file("check.py"), python);
    EXPECT_EQ(runCommand("python3 " + shellQuote(dir.file("check.py")) + " " + shellQuote(archive), &output), 0)
        << output;
    EXPECT_EQ(output, "300000 .hidden\n");
    fs::create_directories(dir.file("bsd"));
    // bsdtar is a third, independent reader, and this time the extracted files are compared with
    // the sources.
    EXPECT_EQ(runCommand("bsdtar -xf " + shellQuote(archive) + " -C " + shellQuote(dir.file("bsd")), &output), 0)
        << output;
    expectTree(dir.file("bsd"), sampleFiles());
}

TEST(ZipWriter, RefusedWorkLeavesNoArchiveAndKeepsTheOldOne)
{
    TempDir dir;
    writeFile(dir.file("src/a.txt"), "a");
    writeFile(dir.file("old.zip"), "the previous archive");
    struct Case
    {
        const char* what;
        std::vector<PackSource> sources;
        const char* message;
    };
    // Each case lists one good source and one that cannot be packed, plus a fragment the error
    // message must contain.
    const Case cases[] = {
        {"missing file", {{dir.file("src/a.txt"), "a.txt"}, {dir.file("src/gone.txt"), "gone.txt"}}, "gone.txt"},
        {"FIFO", {{dir.file("src/a.txt"), "a.txt"}, {dir.file("src/fifo"), "fifo"}}, "fifo"},
    };
    // The FIFO exists before packing starts. Opening it for reading would block without a writer,
    // so the writer must refuse it without opening it.
    ASSERT_EQ(mkfifo(dir.file("src/fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        try {
            // The default options are used, and the output path is the existing old.zip, which
            // must survive the refusal.
            writeArchive(c.sources, dir.file("old.zip"));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // The old archive keeps its bytes, and the folder listing shows no new archive and no
        // leftover temporary next to it.
        EXPECT_EQ(readFile(dir.file("old.zip")), "the previous archive") << c.what;
        EXPECT_EQ(listTree(dir.path()), (std::vector<std::string> {"old.zip", "src/", "src/a.txt", "src/fifo"}))
            << c.what;
    }
    // An output folder that does not exist is also refused with trel::Error.
    EXPECT_THROW(writeArchive({{dir.file("src/a.txt"), "a.txt"}}, dir.file("no/such/folder/x.zip")), trel::Error);
}

TEST(ZipWriter, EmptyFolderGivesAnArchiveWithoutMembers)
{
    TempDir dir;
    fs::create_directories(dir.file("src"));
    // An empty source list still yields an archive; its directory reads back as zero entries.
    writeArchive(listFolderFiles(dir.file("src")), dir.file("e.zip"));
    FileSource source(dir.file("e.zip"));
    EXPECT_TRUE(readDirectory(source).empty());
    try {
        listFolderFiles(dir.file("missing"));
        ADD_FAILURE() << "no error";
    } catch (const trel::Error& e) {
        // The message must be exactly this text with the missing path inside it, not merely
        // contain a fragment.
        EXPECT_EQ(std::string(e.what()), "无法读取文件夹：" + dir.file("missing") + "（文件或文件夹不存在）");
    }
}

// Archives made by other tools, each with a Chinese name, a folder entry or subfolders, stored and
// deflated members.
TEST(ZipReader, ExtractsWhatOtherToolsMake)
{
    TempDir dir;
    const std::map<std::string, std::string> files = {
        {"中文 名字.txt", textBytes(20000)},
        {"sub/deep/random.bin", randomBytes(70000, 3)},
        {"sub/small.txt", "tiny"},
        {"zero.txt", ""},
    };
    writeTree(dir.file("src"), files);
    // An empty folder has no file to carry it, so it is present only if the tool writes a folder
    // entry. The Python script adds one explicitly because os.walk only yields files to it.
    fs::create_directories(dir.file("src/empty folder"));
    writeFile(dir.file("py.py"),
              "import sys, zipfile, os\n"
              "src, out = sys.argv[1], sys.argv[2]\n"
              "with zipfile.ZipFile(out, 'w') as z:\n"
              "    z.writestr(zipfile.ZipInfo('empty folder/'), '')\n"
              "    for root, dirs, names in os.walk(src):\n"
              "        for n in names:\n"
              "            p = os.path.join(root, n)\n"
              "            method = zipfile.ZIP_STORED if n.endswith('.bin') else zipfile.ZIP_DEFLATED\n"
              "            z.write(p, os.path.relpath(p, src), compress_type=method)\n");
    const std::string src = shellQuote(dir.file("src"));
    struct Case
    {
        const char* tool;
        std::string command; // writes $OUT
    };
    const Case cases[] = {
        {"zip deflated", "cd " + src + " && zip -q -r $OUT ."},
        {"zip stored", "cd " + src + " && zip -q -0 -r $OUT ."},
        {"python zipfile", "python3 " + shellQuote(dir.file("py.py")) + " " + src + " $OUT"},
        {"bsdtar", "cd " + src + " && bsdtar -a -cf $OUT ."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string archive = dir.file("made" + std::to_string(n++) + ".zip");
        std::string output;
        std::string command = c.command;
        // Puts the quoted archive path in place of the $OUT placeholder. Each command contains the
        // placeholder exactly once.
        command.replace(command.find("$OUT"), 4, shellQuote(archive));
        ASSERT_EQ(runCommand(command, &output), 0) << c.tool << ": " << output;
        TempDir out;
        const ExtractSummary summary = extractArchive(archive, out.path());
        expectTree(out.path(), files);
        // When a comparison failed, prints the extracted tree so the missing or misnamed entries
        // are visible.
        if (HasFailure()) {
            ADD_FAILURE() << c.tool << " made: " << ::testing::PrintToString(listTree(out.path()));
        }
        EXPECT_TRUE(fs::is_directory(out.path() + "/empty folder")) << c.tool;
        // The summary counts files only, so the empty folder entry does not add to the four files.
        EXPECT_EQ(summary.files, files.size()) << c.tool;
    }
}

TEST(ZipReader, NamesFromUnicodePathFieldUtf8FlagOrCodePage437)
{
    const std::string stored = "\x80t.txt"; // "Çt.txt" in code page 437
    // Builds an Info-ZIP Unicode path extra field: tag, data size 5 + name length (one version
    // byte plus a 4-byte CRC), version 1, the CRC of the stored name, then the UTF-8 name. The
    // reader takes the UTF-8 name only if that CRC matches the stored name.
    auto unicodeField = [&](const std::string& utf8, const std::string& crcOf) {
        std::string f;
        zip::put16(f, zip::UnicodePathTag);
        zip::put16(f, uint16_t(5 + utf8.size()));
        f.push_back(1);
        zip::put32(f, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(crcOf.data()), uInt(crcOf.size()))));
        return f + utf8;
    };
    struct Case
    {
        RawMember member;
        std::string expected;
    };
    const Case cases[] = {
        {{.name = stored, .data = "x", .flags = 0}, "Çt.txt"},
        {{.name = "数据.txt", .data = "x"}, "数据.txt"},
        {{.name = stored, .data = "x", .flags = 0, .localExtra = unicodeField("统一.txt", stored)}, "统一.txt"},
        {{.name = stored, .data = "x", .flags = 0, .localExtra = unicodeField("统一.txt", "other")}, "Çt.txt"},
        {{.name = "win\\dir\\f.txt", .data = "x"}, "win/dir/f.txt"},
        // Unix archivers leave the flag off for their UTF-8 names; DOS names stay code page 437.
        {{.name = "数据.txt", .data = "x", .flags = 0, .versionMadeBy = 0x031E}, "数据.txt"},
        {{.name = "\xE6\x95.txt", .data = "x", .flags = 0, .versionMadeBy = 0x031E}, "µò.txt"},
        {{.name = "\xE6\x95\xB0.txt", .data = "x", .flags = 0, .versionMadeBy = 0x0B14}, "µò░.txt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.file("a.zip"), buildZip({c.member}));
        extractArchive(dir.file("a.zip"), dir.file("out"));
        EXPECT_EQ(fileNamesOnly(dir.file("out")), std::vector<std::string> {c.expected}) << c.expected;
    }
}

TEST(ZipReader, RestoresTimeAndReadOnlyBitOfDosMembers)
{
    TempDir dir;
    // DOS attributes 0x21 = archive + read-only, 0x20 = archive only. The third member comes from
    // a Unix host (0x03 in the high byte), so its low attribute bit must not be read as read-only.
    writeFile(dir.file("a.zip"),
              buildZip({{.name = "ro.txt", .data = "r", .externalAttributes = 0x21},
                        {.name = "rw.txt", .data = "w", .externalAttributes = 0x20},
                        {.name = "unix.txt", .data = "u", .versionMadeBy = 0x0314, .externalAttributes = 0x1}}));
    // The file being replaced has no write bit. Extraction must still replace its content and then
    // make it read-only again, while keep.txt, which is not in the archive, stays as it is.
    writeFile(dir.file("out/ro.txt"), "an older read-only copy");
    fs::permissions(dir.file("out/ro.txt"), fs::perms::owner_read);
    writeFile(dir.file("out/keep.txt"), "not in the archive");
    extractArchive(dir.file("a.zip"), dir.file("out"));

    auto ownerWrite = [&](const char* name) {
        return (fs::status(dir.file(std::string("out/") + name)).permissions() & fs::perms::owner_write)
            != fs::perms::none;
    };
    EXPECT_FALSE(ownerWrite("ro.txt"));
    EXPECT_TRUE(ownerWrite("rw.txt"));
    EXPECT_TRUE(ownerWrite("unix.txt")); // attributes of other hosts are not applied
    EXPECT_EQ(readFile(dir.file("out/ro.txt")), "r");
    EXPECT_EQ(readFile(dir.file("out/keep.txt")), "not in the archive");

    std::tm local {};
    // Packs year offset 44, month 6, day 15 and hour 10, minute 30, 4 two-second units in the DOS
    // bit layout: the time the members built here carry. mktime reads it as local time, as the
    // extractor is expected to.
    zip::fromDosDateTime({(44 << 9) | (6 << 5) | 15, (10 << 11) | (30 << 5) | 4}, local);
    const auto expected
        = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    EXPECT_EQ(fs::last_write_time(dir.file("out/rw.txt")), expected);
}

// Hostile or broken archives: refused with a message, nothing written outside the target, no file
// half-written under a real name, no temporary left behind.
TEST(ZipReader, HostileArchivesFailCleanly)
{
    TempDir sandbox;
    // Lies in the sandbox, outside every case's own folder. The absolute-name case aims straight
    // at it, while "../" names would land in the case folder and show up in the listing check
    // below.
    const std::string outside = sandbox.file("outside.txt");
    // A single deflated member whose bytes the truncation cases cut apart.
    const std::string good = buildZip({{.name = "victim.txt", .data = textBytes(40000)}});
    struct Case
    {
        const char* what;
        std::string archive;
        const char* message;
        std::vector<std::string> targetAfter;
    };
    // For most cases the target must still hold only the pre-existing victim.txt, with its old
    // content.
    const std::vector<std::string> untouched = {"victim.txt"};
    const Case cases[] = {
        {"dot-dot",
         buildZip({{.name = "a.txt", .data = "a"}, {.name = "../outside.txt", .data = "x"}}),
         "..",
         untouched},
        {"nested dot-dot", buildZip({{.name = "sub/../../outside.txt", .data = "x"}}), "..", untouched},
        {"absolute", buildZip({{.name = outside, .data = "x"}}), "不安全", untouched},
        {"drive letter", buildZip({{.name = "C:\\outside.txt", .data = "x"}}), "不安全", untouched},
        {"bad CRC", buildZip({{.name = "victim.txt", .data = "new content", .corruptCrc = true}}), "CRC", untouched},
        {"bad CRC after a good member",
         buildZip({{.name = "first.txt", .data = "1"}, {.name = "victim.txt", .data = "2", .corruptCrc = true}}),
         "CRC",
         {"first.txt", "victim.txt"}},
        {"truncated", good.substr(0, good.size() / 2), "ZIP", untouched},
        {"truncated data", good.substr(0, 200) + good.substr(good.size() - 22 - 46 - 10), "ZIP", untouched},
        {"unsupported method", buildZip({{.name = "b.txt", .data = "BZh9", .method = 12}}), "12", untouched},
        {"encrypted", buildZip({{.name = "e.txt", .data = "x", .flags = 0x0801}}), "加密", untouched},
        {"not a zip", std::string(5000, 'z'), "ZIP", untouched},
        {"empty file", std::string(), "空", untouched},
        {"overlap bomb: one stream, many entries", overlapBomb(), "重叠", untouched},
        {"local header inside another member's data", nestedMember(), "重叠", untouched},
        {"NUL in a name",
         buildZip({{.name = std::string("evil\0name.txt", 13), .data = "x"}}),
         "evil\\x00name.txt",
         untouched},
        {"file and folder of one name",
         buildZip({{.name = "a.txt", .data = "1"}, {.name = "sub", .data = "2"}, {.name = "sub/c.txt", .data = "3"}}),
         "“sub”既是文件又是文件夹",
         untouched},
        {"name longer than the file system takes",
         buildZip({{.name = "a.txt", .data = "1"}, {.name = "sub/" + std::string(300, 'n'), .data = "2"}}),
         "太长",
         untouched},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string target = dir.file("target");
        // Every case starts with an existing victim.txt that must come out unchanged.
        writeFile(target + "/victim.txt", "old content");
        writeFile(dir.file("hostile.zip"), c.archive);
        try {
            extractArchive(dir.file("hostile.zip"), target);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_EQ(listTree(target), c.targetAfter) << c.what;
        EXPECT_EQ(readFile(target + "/victim.txt"), "old content") << c.what;
        std::vector<std::string> everything = {"hostile.zip", "target/"};
        for (const auto& name : c.targetAfter) {
            everything.push_back("target/" + name);
        }
        // Listing the whole case folder catches temporaries and anything that escaped the target
        // through "..".
        EXPECT_EQ(listTree(dir.path()), everything) << c.what;
        EXPECT_FALSE(fs::exists(outside)) << c.what;
    }
}

// No folder below the target is entered through a symbolic link, whether it leads out of the
// target or stays inside; the check comes before anything is written.
TEST(ZipReader, FollowsNoSymbolicLinkBelowTheTarget)
{
    TempDir dir;
    fs::create_directories(dir.file("outside"));
    fs::create_directories(dir.file("target/real"));
    // escape is an absolute link to a folder outside the target; inner is a relative link to a
    // folder inside it.
    fs::create_symlink(dir.file("outside"), dir.file("target/escape"));
    fs::create_directory_symlink("real", dir.file("target/inner"));
    for (const char* name : {"escape/x.txt", "inner/y.txt", "escape/deeper/z.txt"}) {
        // first.txt comes before the linked path in the archive yet must not be written, so the
        // link check runs before any member is extracted.
        writeFile(dir.file("bad.zip"), buildZip({{.name = "first.txt", .data = "1"}, {.name = name, .data = "x"}}));
        try {
            extractArchive(dir.file("bad.zip"), dir.file("target"));
            ADD_FAILURE() << name << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_NE(std::string(e.what()).find("符号链接"), std::string::npos) << name << ": " << e.what();
        }
        EXPECT_TRUE(fs::is_empty(dir.file("outside"))) << name;
        EXPECT_TRUE(fs::is_empty(dir.file("target/real"))) << name;
        EXPECT_FALSE(fs::exists(dir.file("target/first.txt"))) << name;
    }
    // The target folder itself may be reached through a link.
    fs::create_directory_symlink(dir.file("target/real"), dir.file("via-link"));
    writeFile(dir.file("ok.zip"), buildZip({{.name = "y.txt", .data = "y"}}));
    extractArchive(dir.file("ok.zip"), dir.file("via-link"));
    EXPECT_EQ(readFile(dir.file("target/real/y.txt")), "y");
}

TEST(ZipReader, ReportsProgressUpToTheTotal)
{
    TempDir dir;
    writeTree(dir.file("src"), sampleFiles());
    std::vector<Progress> seen;
    PackOptions pack;
    pack.progress = [&](const Progress& p) { seen.push_back(p); };
    writeArchive(listFolderFiles(dir.file("src")), dir.file("p.zip"), pack);
    // At least an opening report and a final one. The first report has no files done, and the last
    // one shows all six files and every byte.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().filesDone, 6u);
    EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
    EXPECT_EQ(seen.front().filesDone, 0u);

    seen.clear();
    ExtractOptions extract;
    extract.progress = [&](const Progress& p) { seen.push_back(p); };
    extractArchive(dir.file("p.zip"), dir.file("out"), extract);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().filesDone, 6u);
    EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
}

// Names a restore would refuse or change stop the backup before anything is written, each named.
TEST(ZipWriter, RefusesNamesARestoreWouldNotGiveBack)
{
    TempDir dir;
    writeFile(dir.file("src/ok.txt"), "fine");
    writeFile(dir.file("src/sub/中文.txt"), "fine");
    const std::pair<std::string, std::string> refused[] = {
        {"..\\up.txt", "..\\up.txt"},
        {"c:colon.txt", "c:colon.txt"},
        {"caf\xE9.txt", "caf\\xE9.txt"}, // Latin-1
        {"back\\slash.txt", "back\\slash.txt"},
        {"tab\there.txt", "tab\\x09here.txt"},
        {"sub/new\nline.txt", "new\\x0Aline.txt"},
    };
    for (const auto& [name, shown] : refused) {
        writeFile(dir.file("src/" + name), "x");
    }
    try {
        writeArchive(listFolderFiles(dir.file("src")), dir.file("out.zip"));
        ADD_FAILURE() << "no error";
    } catch (const trel::Error& e) {
        const std::string message = e.what();
        for (const auto& [name, shown] : refused) {
            EXPECT_NE(message.find(shown), std::string::npos) << shown << " in: " << message;
        }
        // Only the refused names are listed; the acceptable files are not mentioned.
        EXPECT_EQ(message.find("ok.txt"), std::string::npos) << message;
    }
    // The listing is sorted, so "out.zip" or a temporary starting with '.' would come before
    // "src/".
    EXPECT_EQ(listTree(dir.path()).front(), "src/"); // no archive, no temporary
}

TEST(ZipWriter, ArchiveIsPrivateWhateverTheUmask)
{
    TempDir dir;
    writeFile(dir.file("src/a.txt"), "a");
    writeFile(dir.file("old.zip"), "an earlier archive");
    fs::permissions(dir.file("old.zip"), fs::perms(0644));
    // With umask 0, a file created with mode 0666 would be world-readable, so a 0600 result shows
    // the writer sets the mode itself. This holds both for a new file and for one replacing a 0644
    // archive.
    const Umask open(0);
    for (const char* name : {"new.zip", "old.zip"}) {
        writeArchive(listFolderFiles(dir.file("src")), dir.file(name));
        EXPECT_EQ(modeOf(dir.file(name)), 0600u) << name;
    }
}

// A source swapped, after it was listed, for a FIFO (whose opening would wait for a writer) or a
// link: refused at once, nothing written.
TEST(ZipWriter, SourceSwappedDuringPackIsRefusedWithoutWaiting)
{
    const std::pair<const char*, std::function<void(const std::string&)>> swaps[] = {
        {"非普通文件", [](const std::string& path) { ::mkfifo(path.c_str(), 0644); }},
        {"符号链接", [](const std::string& path) { fs::create_symlink("/etc/hostname", path); }},
    };
    for (const auto& [message, swapIn] : swaps) {
        TempDir dir;
        writeFile(dir.file("src/a.txt"), "a");
        writeFile(dir.file("src/b.txt"), "b");
        PackOptions options;
        bool swapped = false;
        // The first progress report comes after listFolderFiles has recorded b.txt as a regular
        // file. The swap then replaces it with a FIFO or with a link to a file outside the source
        // folder.
        options.progress = [&](const Progress&) {
            if (!swapped) {
                swapped = true;
                fs::remove(dir.file("src/b.txt"));
                swapIn(dir.file("src/b.txt"));
            }
        };
        try {
            writeArchive(listFolderFiles(dir.file("src")), dir.file("out.zip"), options);
            ADD_FAILURE() << message << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        // b.txt still exists in its swapped form, and no archive or temporary is left.
        EXPECT_EQ(listTree(dir.path()), (std::vector<std::string> {"src/", "src/a.txt", "src/b.txt"})) << message;
    }
}

TEST(ZipWriter, UnreadableSubfolderIsNamed)
{
    if (::geteuid() == 0) {
        // A process running as root reads folders whatever their mode bits, so the error could not
        // occur.
        GTEST_SKIP() << "root reads every folder";
    }
    TempDir dir;
    writeFile(dir.file("src/open/a.txt"), "a");
    writeFile(dir.file("src/closed/b.txt"), "b");
    fs::permissions(dir.file("src/closed"), fs::perms::none);
    try {
        listFolderFiles(dir.file("src"));
        ADD_FAILURE() << "no error";
    } catch (const trel::Error& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("src/closed")), std::string::npos) << e.what();
    }
    // Gives the folder its permissions back so TempDir can remove it.
    fs::permissions(dir.file("src/closed"), fs::perms::owner_all);
}

// A replaced file keeps its permission bits; a new file is the group's in a shared folder (setgid,
// group-writable) and the user's alone elsewhere, whatever the umask; the read-only attribute takes
// the write bits away. Archives are readable by the group only in a shared folder.
TEST(ZipReader, RestoredFilesKeepTheModeOfWhatTheyReplace)
{
    // With umask 0, any restricted mode checked below must come from the extractor itself.
    const Umask mask(0);
    struct Case
    {
        const char* name;
        // Modes are octal; 0x21 sets the DOS read-only bit. Example: readonly-over.txt was 0640,
        // the read-only bit drops its owner write bit, and it becomes 0440.
        int existingMode; // -1: no file before
        uint32_t attributes;
        mode_t privateMode;
        mode_t sharedMode;
    };
    const Case cases[] = {
        {"private.db", 0600, 0x20, 0600, 0600},
        {"shared.txt", 0640, 0x20, 0640, 0640},
        {"script.sh", 0750, 0x20, 0750, 0750},
        {"new.txt", -1, 0x20, 0600, 0660},
        {"readonly-new.txt", -1, 0x21, 0400, 0440},
        {"readonly-over.txt", 0640, 0x21, 0440, 0440},
        {"sub/new.txt", -1, 0x20, 0600, 0660},
    };
    for (const bool shared : {false, true}) {
        TempDir dir;
        const std::string out = dir.file("out/");
        fs::create_directories(out);
        // 02770 sets setgid and gives the group full access, which is what makes the folder count
        // as shared. 0700 makes it private.
        fs::permissions(out, fs::perms(shared ? 02770 : 0700));
        std::vector<RawMember> members;
        for (const auto& c : cases) {
            if (c.existingMode >= 0) {
                writeFile(out + c.name, "old");
                fs::permissions(out + c.name, fs::perms(c.existingMode));
            }
            members.push_back({.name = c.name, .data = "new", .externalAttributes = c.attributes});
        }
        writeFile(dir.file("a.zip"), buildZip(members));
        extractArchive(dir.file("a.zip"), out);
        for (const auto& c : cases) {
            EXPECT_EQ(modeOf(out + c.name), shared ? c.sharedMode : c.privateMode) << c.name << " shared " << shared;
            EXPECT_EQ(readFile(out + c.name), "new") << c.name;
        }
        // The subfolder created for sub/new.txt copies the parent's mode: 02770 when shared, 0700
        // when private.
        EXPECT_EQ(modeOf(out + "sub"), shared ? 02770u : 0700u) << "shared " << shared;

        writeArchive({{dir.file("a.zip"), "a.zip"}}, out + "backup.zip");
        // An archive written into the shared folder may be read by the group (0640); elsewhere it
        // stays 0600.
        EXPECT_EQ(modeOf(out + "backup.zip"), shared ? 0640u : 0600u) << "shared " << shared;
    }
}

// A helper thread keeps swapping a folder of the target for a link to a folder outside while
// archives are extracted: nothing ever lands outside.
TEST(ZipReader, FolderSwappedForALinkDuringExtractionLeadsNothingOut)
{
    TempDir dir;
    std::vector<RawMember> members;
    // 300 members in one folder keep the extractor working under sub long enough for the swapper
    // to interfere often.
    for (int i = 0; i < 300; ++i) {
        members.push_back(
            {.name = "sub/f" + std::to_string(i) + ".txt", .data = std::string(3000, char('a' + i % 26))});
    }
    writeFile(dir.file("a.zip"), buildZip(members));
    fs::create_directories(dir.file("outside"));
    const std::string sub = dir.file("target/sub");
    const std::string parked = dir.file("target/parked");
    std::atomic<bool> stop {false};
    // Whenever sub is a real folder, renames it aside, puts a link to the outside folder under its
    // name, then removes the link and moves the folder back. Errors are ignored through error_code
    // because the extractor changes the same paths at the same time.
    std::thread swapper([&] {
        while (!stop) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(sub, ec))) {
                fs::rename(sub, parked, ec);
                fs::create_directory_symlink(dir.file("outside"), sub, ec);
                std::this_thread::yield();
                fs::remove(sub, ec);
                fs::rename(parked, sub, ec);
            }
            std::this_thread::yield();
        }
    });
    // Rounds may fail or succeed; only the outside folder staying empty is asserted. The failure
    // count is recorded as a test property.
    int failures = 0;
    for (int round = 0; round < 30; ++round) {
        try {
            ExtractOptions options;
            options.threads = 2;
            extractArchive(dir.file("a.zip"), dir.file("target"), options);
        } catch (const trel::Error&) {
            ++failures;
        }
    }
    // The swapper is stopped and joined before the outside folder is checked, so no swap happens
    // during the check.
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(dir.file("outside"))) << ::testing::PrintToString(listTree(dir.file("outside")));
    RecordProperty("failed rounds", failures);
}

// A progress callback that throws (a cancel) ends the work with its exception: the program goes
// on, and no temporary file is left.
TEST(ZipArchive, ThrowingProgressCallbackEndsTheWorkCleanly)
{
    TempDir dir;
    writeTree(dir.file("src"), sampleFiles());
    writeArchive(listFolderFiles(dir.file("src")), dir.file("good.zip"));
    // Throws std::runtime_error, not trel::Error, and the tests expect exactly that exception to
    // come out unchanged.
    auto cancel = [](const Progress&) { throw std::runtime_error("cancelled"); };

    PackOptions pack;
    pack.progress = cancel;
    EXPECT_THROW(writeArchive(listFolderFiles(dir.file("src")), dir.file("p.zip"), pack), std::runtime_error);
    // The cancelled write leaves no archive under the requested name.
    EXPECT_FALSE(fs::exists(dir.file("p.zip")));

    ExtractOptions extract;
    extract.progress = cancel;
    EXPECT_THROW(extractArchive(dir.file("good.zip"), dir.file("out"), extract), std::runtime_error);
    // Temporaries have ".trel-" in their names, so none may remain anywhere in the folder.
    for (const auto& path : listTree(dir.path())) {
        EXPECT_EQ(path.find(".trel-"), std::string::npos) << path;
    }
}

// Reads through the read-ahead window give the source's bytes, also across the window's edges and
// at the end, and reads past the end still fail.
TEST(ZipArchive, ReadAheadGivesTheSourcesBytes)
{
    // A little over 3 MiB, so the reads below straddle the 1 MiB marks and the last, partial
    // stretch of the source.
    const std::string bytes = randomBytes(3 * (1 << 20) + 123, 11);
    MemorySource memory(bytes.data(), bytes.size());
    ReadAheadSource source(memory);
    // The order matters: a read of offset 5 after a read at 1 MiB goes backwards. There is a
    // zero-length read exactly at the end, and a final read of a whole 1 MiB.
    const std::pair<uint64_t, size_t> reads[] = {
        {0, 30},
        {30, 100},
        {(1 << 20) - 10, 20},
        {(1 << 20) + 10, 70000},
        {5, 1},
        {2 << 20, 65535},
        {(3 << 20) + 100, 23},
        {bytes.size() - 1, 1},
        {bytes.size(), 0},
        {100, 1 << 20},
    };
    for (const auto& [offset, length] : reads) {
        std::string got(length, '\0');
        source.read(offset, got.data(), length);
        EXPECT_TRUE(got == bytes.substr(offset, length)) << offset << "+" << length;
    }
    char byte;
    // Reading from the end itself, or across it, throws even though the zero-length read at the
    // end succeeded.
    EXPECT_THROW(source.read(bytes.size(), &byte, 1), trel::Error);
    EXPECT_THROW(source.read(bytes.size() - 10, std::string(20, '\0').data(), 20), trel::Error);
}

// When a member fails, exactly the files before it in the archive's order are in place, whichever
// worker got further, on every run: slow members come before the failing one and quick ones after
// it, so a worker finishes later members while earlier ones are still being written.
// Into a new target the files are written under their own names in folders that appear at the
// end; over files that exist, each is written under a temporary name and renamed into place.
TEST(ZipReader, FailedRestoreKeepsExactlyTheMembersBeforeTheFailure)
{
    constexpr int Files = 40;
    std::vector<std::string> names;
    for (int i = 0; i < Files; ++i) {
        // The 40 files alternate over d0, d1 and d2, so every folder receives both files before
        // the failure and files after it.
        names.push_back("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin");
    }
    for (const bool replacing : {false, true}) {
        for (const int failing : {0, Files / 2, Files - 1}) {
            std::vector<RawMember> members;
            std::mt19937 random(failing);
            for (int i = 0; i < Files; ++i) {
                // Members before the failing one are 400000 random bytes of 'a'..'d'; the rest are
                // 10 bytes each. Workers therefore finish later members long before earlier ones.
                // Seeding with failing makes each configuration's data repeatable.
                std::string data(i < failing ? 400000 : 10, 'x');
                for (auto& c : data) {
                    c = char('a' + random() % 4);
                }
                members.push_back({.name = names[i], .data = data, .corruptCrc = i == failing});
            }
            // A folder entry after every file. It is never reached, so "late/" must not appear in
            // the target.
            members.push_back({.name = "late/", .data = ""});
            TempDir dir;
            writeFile(dir.file("a.zip"), buildZip(members));
            // What extracting one member after another and stopping at the failing one leaves.
            std::map<std::string, std::string> expected;
            for (int i = 0; i < Files; ++i) {
                if (i < failing) {
                    expected[names[i]] = members[i].data;
                } else if (replacing) {
                    // When replacing, the failing member and every one after it must keep the old
                    // content.
                    expected[names[i]] = "old";
                }
            }
            const std::string label
                = std::string(replacing ? "replacing" : "new target") + ", failing member " + std::to_string(failing);
            for (int run = 0; run < 30; ++run) {
                const std::string target = dir.file("t" + std::to_string(run));
                if (replacing) {
                    for (const auto& name : names) {
                        writeFile(target + "/" + name, "old");
                    }
                }
                try {
                    ExtractOptions options;
                    options.threads = 4;
                    options.sync = SyncPolicy::None; // syncing changes no order, only the time taken
                    extractArchive(dir.file("a.zip"), target, options);
                    ADD_FAILURE() << "no error";
                } catch (const trel::Error& e) {
                    // The message reports how many files were restored, which must equal the index
                    // of the failing member. For failing = 20 that is 20.
                    EXPECT_NE(std::string(e.what()).find("已恢复在此之前的" + std::to_string(failing) + "个文件"),
                              std::string::npos)
                        << e.what();
                }
                // The expected listing is each expected file plus its top folder "dN/", sorted and
                // without duplicates to match listTree's order. For failing = 0 in a new target,
                // the list is empty.
                std::vector<std::string> tree;
                for (const auto& [name, data] : expected) {
                    tree.push_back(name);
                    tree.push_back(name.substr(0, name.find('/') + 1));
                }
                std::sort(tree.begin(), tree.end());
                tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
                ASSERT_EQ(listTree(target), tree) << label << ", run " << run;
                for (const auto& [name, data] : expected) {
                    ASSERT_TRUE(readFile(target + "/" + name) == data) << label << ", run " << run << ": " << name;
                }
                // Each run uses a fresh target name and removes it, so no run sees the previous
                // one's files.
                fs::remove_all(target);
            }
        }
    }
}

// Members of one name are restored as if written one after another: the last one's data stays.
TEST(ZipReader, LastMemberOfANameWins)
{
    TempDir dir;
    writeFile(dir.file("a.zip"),
              buildZip({{.name = "b/x.txt", .data = "first"},
                        {.name = "a.txt", .data = "only"},
                        {.name = "b/x.txt", .data = "second"},
                        {.name = "c.txt", .data = "one"},
                        {.name = "c.txt", .data = "two"},
                        {.name = "c.txt", .data = "three"}}));
    const ExtractSummary summary = extractArchive(dir.file("a.zip"), dir.file("out"));
    // Three distinct names, so three files are counted even though six members were extracted.
    EXPECT_EQ(summary.files, 3u);
    EXPECT_EQ(listTree(dir.file("out")), (std::vector<std::string> {"a.txt", "b/", "b/x.txt", "c.txt"}));
    EXPECT_EQ(readFile(dir.file("out/b/x.txt")), "second");
    EXPECT_EQ(readFile(dir.file("out/c.txt")), "three");
    EXPECT_EQ(readFile(dir.file("out/a.txt")), "only");
}

// An archive within every classic limit keeps the exact bytes the writer has always produced for
// it (read-only bit, a member in one piece, members of several pieces, an empty member). The
// figures come from the writer before it learnt the large-archive format; they depend on zlib's
// deflate output, which is stable for a given zlib release.
TEST(ZipWriter, ClassicArchiveKeepsItsBytes)
{
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    // DOS times are local times, so fixing TZ to UTC makes the stored times, and with them the
    // archive bytes, the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    const std::map<std::string, std::string> files = {
        {"a.txt", "hello"},
        {"empty.dat", ""},
        {"2023/报告一.txt", textBytes(5000)},
        {"2023/08/big.log", textBytes(300000)},
        {"2023/08/random.bin", randomBytes(100000, 7)},
    };
    writeTree(dir.file("src"), files);
    std::vector<PackSource> sources;
    for (const auto& [name, content] : files) {
        const std::string path = dir.file("src/" + name);
        const timespec times[2] = {{1718447408, 0}, {1718447408, 0}}; // 2024-06-15 10:30:08
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        sources.push_back({path, name});
    }
    // Makes a.txt read-only, so its entry carries the read-only attribute bit.
    fs::permissions(dir.file("src/a.txt"), fs::perms::owner_write, fs::perm_options::remove);
    writeArchive(sources, dir.file("golden.zip"), smallPieces());
    const std::string bytes = readFile(dir.file("golden.zip"));
    // Puts the caller's TZ back, or removes it if it was unset, before the comparisons. tzset
    // makes the C library read the variable again.
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // The fixed size and CRC-32 of the whole archive. Any change to a header field, a piece
    // boundary or the deflate output changes them.
    EXPECT_EQ(bytes.size(), 126602u);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())), 1131105878u);
}

namespace {

// Overwrites 8 bytes at the given offset with the value in the byte order that put64 writes.
void setBytes64(std::string& bytes, size_t at, uint64_t value)
{
    std::string v;
    zip::put64(v, value);
    bytes.replace(at, 8, v);
}

// A small archive in ZIP64 form: end record, locator, and ZIP64 extra fields in both headers.
std::string smallZip64(const std::vector<RawMember>& members)
{
    // Turns on the ZIP64 extra field in both headers of every member, and asks buildZip for the
    // ZIP64 end record and locator.
    std::vector<RawMember> all = members;
    for (auto& m : all) {
        m.zip64Local = m.zip64Central = true;
    }
    return buildZip(all, {.zip64End = true});
}

} // namespace

// Archives that other readers accept: bytes before the archive, after the end record or after its
// comment, ZIP64 records and extra fields (also in an archive that is otherwise classic, with
// values that would fit), a classic count that kept only its low 16 bits.
TEST(ZipReader, ReadsArchivesWithExtraBytesAndZip64Fields)
{
    TempDir dir;
    const std::vector<RawMember> members = {
        {.name = "报告.txt", .data = textBytes(70000)},
        {.name = "sub/b.bin", .data = randomBytes(3000, 5), .method = 0},
    };
    // The same contents as the members, kept by name for expectTree.
    const std::map<std::string, std::string> files
        = {{"报告.txt", textBytes(70000)}, {"sub/b.bin", randomBytes(3000, 5)}};
    std::vector<RawMember> zip64Extras = members;
    for (auto& m : zip64Extras) {
        m.zip64Local = m.zip64Central = true;
    }
    // Writes every named file with force_zip64, so Python puts ZIP64 local fields in even though
    // the sizes fit. Each file is read from the folder named after the archive with ".src"
    // appended.
    const std::string python = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    for name in sys.argv[2:]:\n"
                               "        with open(sys.argv[1] + '.src/' + name, 'rb') as f, "
                               "z.open(name, 'w', force_zip64=True) as out:\n"
                               "            out.write(f.read())\n";
    writeFile(dir.file("force64.py"), python);
    writeTree(dir.file("py.zip.src"), files);
    std::string output;
    ASSERT_EQ(runCommand("python3 " + shellQuote(dir.file("force64.py")) + " " + shellQuote(dir.file("py.zip"))
                             + " 报告.txt sub/b.bin",
                         &output),
              0)
        << output;

    const std::pair<const char*, std::string> cases[] = {
        {"bytes after the end record", buildZip(members) + std::string(3000, '\0') + "padding"},
        {"bytes after the comment, one of them a stray end-record signature",
         buildZip(members, {.comment = "备份说明"}) + "PK\x05\x06" + std::string(40, '\0')},
        {"sizes and offsets in ZIP64 extra fields of a classic archive", buildZip(zip64Extras)},
        {"local ZIP64 fields with sizes that fit (Python's force_zip64)", readFile(dir.file("py.zip"))},
        {"bytes before the archive (a self-extracting stub)", std::string(777, '\x7f') + buildZip(members)},
        {"ZIP64 end record and locator", smallZip64(members)},
        {"ZIP64 archive followed by bytes", smallZip64(members) + std::string(100, 'x')},
    };
    for (const auto& [what, bytes] : cases) {
        const std::string archive = dir.file("case.zip");
        writeFile(archive, bytes);
        const std::string out = dir.file("out");
        fs::remove_all(out);
        try {
            extractArchive(archive, out);
        } catch (const trel::Error& e) {
            ADD_FAILURE() << what << ": " << e.what();
            continue;
        }
        EXPECT_EQ(fileNamesOnly(out), (std::vector<std::string> {"sub/b.bin", "报告.txt"})) << what;
        expectTree(out, files);
    }

    // The directory holds 65537 entries while the end record's 16-bit count says 1. The reader
    // must still return every entry, in order up to the name "65536".
    const std::string wrapped = tooManyEntries();
    MemorySource source(wrapped.data(), wrapped.size());
    const auto read = readDirectory(source);
    ASSERT_EQ(read.size(), 65537u);
    EXPECT_EQ(read.back().name, "65536");
}

// ZIP64 records that do not check out are refused with a reason, like their classic
// counterparts; so is an end record followed by bytes when its directory is not where it says.
TEST(ZipReader, RefusesZip64RecordsThatDoNotCheckOut)
{
    const std::vector<RawMember> members = {{.name = "a.txt", .data = "aaa"}, {.name = "b.txt", .data = "bbb"}};
    const std::string good = smallZip64(members);
    // A ZIP64 archive ends with the ZIP64 end record, its locator and the classic end record, in
    // that order, so both offsets can be counted back from the end.
    const size_t locator = good.size() - zip::EndRecordSize - zip::Zip64LocatorSize;
    const size_t record = locator - zip::Zip64EndRecordSize;
    auto changed = [&](size_t at, uint64_t value) {
        std::string bytes = good;
        setBytes64(bytes, at, value);
        return bytes;
    };
    // Offset 24 of the ZIP64 end record holds the entries on this disk and offset 32 all entries.
    // Both are set so that only the value itself can be wrong, not their agreement.
    auto withCount = [&](uint64_t count) { // on this disk and in all
        std::string bytes = changed(record + 24, count);
        setBytes64(bytes, record + 32, count);
        return bytes;
    };
    // The first central entry's ZIP64 block claims 8 bytes, fewer than its three values.
    std::string truncatedExtra = good;
    // Offset 48 of the ZIP64 end record holds the directory's offset.
    const size_t directory = size_t(zip::get64(reinterpret_cast<const unsigned char*>(good.data() + record + 48)));
    // Past the fixed central header and the 5-byte name "a.txt", the extra field begins with a
    // 2-byte tag, so +2 is the low byte of the block's size.
    truncatedExtra[directory + zip::CentralHeaderSize + 5 + 2] = 8;
    std::string classic = buildZip(members);
    // Without a comment the last 6 bytes are the directory offset and the comment length, so this
    // flips bit 4 of the offset's low byte and moves it by 16.
    classic[classic.size() - 6] ^= 0x10; // the directory's offset
    struct Case
    {
        const char* what;
        std::string archive;
        const char* message;
    };
    const Case cases[] = {
        {"locator pointing past the end", changed(locator + 8, uint64_t(1) << 40), "ZIP64"},
        {"locator pointing at no record", changed(locator + 8, 0), "ZIP64"},
        {"count the file cannot hold", withCount(uint64_t(1) << 40), "条目数"},
        {"count that does not match the entries", withCount(3), "条目数"},
        {"directory outside the file", changed(record + 48, uint64_t(1) << 33), "中央目录"},
        {"ZIP64 extra field cut short", truncatedExtra, "截断"},
        {"classic directory misplaced, bytes after the end record", classic + std::string(64, 'j'), "中央目录"},
    };
    for (const auto& c : cases) {
        // Only the directory is parsed from memory; every case must be refused before any member
        // is read.
        MemorySource source(c.archive.data(), c.archive.size());
        try {
            readDirectory(source);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}
