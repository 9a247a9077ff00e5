// libFuzzer target for the archive reader: structure checks, name decoding, inflating and CRC
// checks of every member, all in memory. Built by fuzz.sh with clang, outside the CMake build.
#include "backup/ZipArchive.h"
#include "core/TrelError.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    trel::backup::MemorySource memory(data, size);
    trel::backup::ReadAheadSource source(memory);
    try {
        const auto members = trel::backup::readDirectory(source);
        trel::backup::MemberReader reader;
        for (const auto& member : members) {
            if (member.folder) {
                continue;
            }
            try {
                reader.read(source, member, [](const char*, size_t) {});
            } catch (const trel::Error&) {
            }
        }
    } catch (const trel::Error&) {
    }
    return 0;
}
