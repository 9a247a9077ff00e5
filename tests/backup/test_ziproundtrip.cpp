#include "RawZip.h"
#include "TestSupport.h"
#include "backup/ZipArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace trel::backup;
using namespace trel::test;

namespace {

// Contents that stress the deflate and inflate loops: long runs of one byte (which inflate expands
// far beyond its input buffer), incompressible bytes, and the two mixed in blocks.
std::string content(const std::string& kind, size_t size, std::mt19937& gen)
{
    std::string s(size, '\0');
    if (kind == "random") {
        for (auto& c : s) {
            c = char(gen());
        }
    } else if (kind == "mixed") {
        for (size_t i = 0; i < size; i += 4096) {
            const bool noise = gen() % 2;
            for (size_t k = i; k < std::min(size, i + 4096); ++k) {
                s[k] = noise ? char(gen()) : char('a' + k % 7);
            }
        }
    }
    return s; // "zeros"
}

// Sizes at, just around and a little above every buffer size the engine works with: deflate's
// window, the inflate buffers, the writer's output buffer and its compression pieces.
std::vector<size_t> boundarySizes()
{
    std::vector<size_t> sizes = {0, 1, 3 * (1u << 20) + 17};
    for (size_t buffer : {size_t(32768), size_t(65536), size_t(1) << 18, size_t(1) << 20}) {
        for (long delta : {-1L, 0L, 1L, 26L, 4099L}) {
            sizes.push_back(size_t(long(buffer) + delta));
        }
    }
    return sizes;
}

} // namespace

// Whatever pack accepts, unpack gives back byte for byte, and other tools accept the archive.
TEST(ZipRoundTrip, GeneratedTreesComeBackByteForByte)
{
    TempDir dir;
    std::mt19937 gen(20240615);
    std::map<std::string, std::string> files;
    int n = 0;
    for (const char* kind : {"zeros", "random", "mixed"}) {
        for (size_t size : boundarySizes()) {
            const std::string name = std::string(kind) + "/" + std::to_string(n++ % 3) + "/f" + std::to_string(size);
            files[name] = content(kind, size, gen);
            writeFile(dir.file("src/" + name), files[name]);
        }
    }

    PackOptions smallPieces;
    smallPieces.chunkSize = 32768;
    smallPieces.threads = 2;
    const std::pair<const char*, PackOptions> packings[] = {{"default", PackOptions {}}, {"small pieces", smallPieces}};
    for (const auto& [what, options] : packings) {
        const std::string archive = dir.file(std::string(what) + ".zip");
        writeArchive(listFolderFiles(dir.file("src")), archive, options);

        const std::string out = dir.file(std::string(what) + "-out");
        extractArchive(archive, out);
        size_t checked = 0;
        for (const auto& [name, bytes] : files) {
            const std::string back = readFile(out + "/" + name);
            EXPECT_TRUE(back == bytes) << what << ": " << name << " came back with " << back.size() << " bytes";
            ++checked;
        }
        EXPECT_EQ(checked, files.size());

        std::string output;
        EXPECT_EQ(runCommand("unzip -tq " + shellQuote(archive), &output), 0) << what << ": " << output;
        const std::string python = "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                   "assert z.testzip() is None\n"
                                   "print(len(z.namelist()), sum(i.file_size for i in z.infolist()))\n";
        writeFile(dir.file("check.py"), python);
        size_t total = 0;
        for (const auto& [name, bytes] : files) {
            total += bytes.size();
        }
        EXPECT_EQ(runCommand("python3 " + shellQuote(dir.file("check.py")) + " " + shellQuote(archive), &output), 0)
            << output;
        EXPECT_EQ(output, std::to_string(files.size()) + " " + std::to_string(total) + "\n") << what;
    }
}

// The one that started it: zeros just above the inflate buffer, through the command-line tool.
TEST(ZipRoundTrip, ZeroFilledFileThroughTheTool)
{
    TempDir dir;
    const std::string zeros(262170, '\0');
    writeFile(dir.file("src/zero.bin"), zeros);
    const std::string tool = shellQuote(binDir() + "/trelbackup");
    std::string output;
    ASSERT_EQ(runCommand(tool + " pack " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("z.zip")), &output),
              0)
        << output;
    ASSERT_EQ(
        runCommand(tool + " unpack " + shellQuote(dir.file("z.zip")) + " " + shellQuote(dir.file("out")), &output), 0)
        << output;
    EXPECT_TRUE(readFile(dir.file("out/zero.bin")) == zeros);
}
