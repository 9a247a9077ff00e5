/*
 * Stress tests for archives beyond the classic ZIP limits. Each case builds its source files and
 * writeArchive packs them. expectSameAsSources then reads every member back through readDirectory
 * and MemberReader and compares it with its source. Outside tools (unzip, a Python checker,
 * bsdtar) must accept the archive and count the same number of members. Sources are made sparse or
 * come from a fast bit-mixing generator, so the cases need little setup time.
 */
#include "RawZip.h"
#include "TestSupport.h"
#include "backup/ZipArchive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace trel::backup;
using namespace trel::test;

namespace {

// Writes `bytes` at `offset` of a file, leaving the rest a hole.
void writeAt(const std::string& path, uint64_t offset, const std::string& bytes)
{
    // Opens for both reading and writing so the existing file is not truncated; the file must
    // already exist, which is why callers create and resize it first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Bytes that do not compress, quickly made.
void writeNoise(const std::string& path, uint64_t size)
{
    std::ofstream f(path, std::ios::binary);
    // One 1 MiB block is refilled on each pass, and its size is a multiple of 8, so each 8-byte
    // memcpy stays inside it.
    std::string block(1 << 20, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            // Shift-and-xor steps keep the state changing, so each block differs and deflate finds
            // nothing to shrink.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        // The last write is cut to the bytes still owed, so the file ends at exactly `size` even
        // when that is not a multiple of 1 MiB.
        f.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), size - done)));
    }
}

// Every member read back by the reader equals its source file, byte for byte.
void expectSameAsSources(const std::string& archive, const std::vector<PackSource>& sources)
{
    FileSource file(archive);
    ReadAheadSource source(file);
    const std::vector<ZipMember> members = readDirectory(source);
    // Members are paired with sources by index, so the reader must list them in the order they
    // were packed.
    ASSERT_EQ(members.size(), sources.size());
    MemberReader reader;
    std::string expected;
    for (size_t i = 0; i < members.size(); ++i) {
        ASSERT_EQ(members[i].name, sources[i].memberName);
        std::ifstream in(sources[i].path, std::ios::binary);
        bool same = true;
        uint64_t compared = 0;
        reader.read(source, members[i], [&](const char* data, size_t length) {
            expected.resize(length);
            in.read(expected.data(), std::streamsize(length));
            // Each chunk the reader delivers is matched against the next stretch of the source
            // with the same length. A short read from the source (gcount below length) also counts
            // as a difference.
            same = same && size_t(in.gcount()) == length && std::memcmp(expected.data(), data, length) == 0;
            compared += length;
        });
        EXPECT_TRUE(same) << members[i].name;
        // The total delivered must equal the source size, which catches output that stops early;
        // the chunk check alone would let that pass.
        EXPECT_EQ(compared, fs::file_size(sources[i].path)) << members[i].name;
    }
}

} // namespace

// Archives above each classic limit, made by the writer, come back byte for byte through the
// reader and pass Info-ZIP's test, Python's zipfile (with the ZIP64 fields only where needed)
// and bsdtar's listing.
TEST(ZipLarge, ArchivesAboveTheClassicLimitsComeBack)
{
    struct Case
    {
        const char* what;
        std::function<std::vector<PackSource>(const TempDir&)> make;
    };
    const Case cases[] = {
        {"a member of 4 GiB + 1 byte",
         [](const TempDir& dir) {
             const std::string big = dir.file("src/big.bin");
             writeFile(big, "");
             fs::resize_file(big, (uint64_t(4) << 30) + 1); // sparse
             writeAt(big, 0, "head");
             // The "edge" bytes straddle the 4 GiB offset and "z" sits at offset 4 GiB, so data on
             // both sides of the 32-bit boundary is checked.
             writeAt(big, 0xFFFFFFFEull, "edge");
             writeAt(big, uint64_t(4) << 30, "z");
             writeFile(dir.file("src/after.txt"), "after the large member");
             return std::vector<PackSource> {{big, "big.bin"}, {dir.file("src/after.txt"), "after.txt"}};
         }},
        {"70,000 members",
         [](const TempDir& dir) {
             std::vector<PackSource> sources;
             // 70,000 is more than the 65,535 entries a classic 16-bit entry count can hold. The
             // names are spread over directories f0 to f69, with 1000 files in each.
             for (int i = 0; i < 70000; ++i) {
                 const std::string name = "f" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".txt";
                 writeFile(dir.file("src/" + name), "file " + std::to_string(i) + "\n");
                 sources.push_back({dir.file("src/" + name), name});
             }
             return sources;
         }},
        {"members beyond 4 GiB into the archive",
         [](const TempDir& dir) {
             const std::string noise = dir.file("src/noise.bin");
             writeFile(noise, "");
             writeNoise(noise, 300u << 20);
             std::vector<PackSource> sources;
             // Each copy is the same incompressible 300 MiB. copy14 starts after 14 × 300 MiB =
             // 4200 MiB plus headers, which is past the 4096 MiB mark, so at least its offset
             // needs the ZIP64 field.
             for (int i = 0; i < 15; ++i) { // 4.4 GiB of stored data
                 sources.push_back({noise, "copy" + std::to_string(i) + ".bin"});
             }
             return sources;
         }},
    };
    const std::string checker = std::string(TREL_SOURCE_DIR) + "/tests/backup/zip_tools_check.py";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<PackSource> sources = c.make(dir);
        const std::string archive = dir.file("large.zip");
        writeArchive(sources, archive);
        expectSameAsSources(archive, sources);
        std::string output;
        EXPECT_EQ(runCommand("unzip -tqq " + shellQuote(archive), &output), 0) << output;
        EXPECT_EQ(runCommand("python3 " + shellQuote(checker) + " " + shellQuote(archive), &output), 0) << output;
        // The checker prints the member count and a newline, which is compared with the number of
        // sources.
        EXPECT_EQ(output, std::to_string(sources.size()) + "\n");
        // bsdtar prints one line per member, so the line count must equal the number of sources.
        EXPECT_EQ(runCommand("bsdtar -tf " + shellQuote(archive) + " | wc -l", &output), 0) << output;
        EXPECT_EQ(output, std::to_string(sources.size()) + "\n");
    }
}
