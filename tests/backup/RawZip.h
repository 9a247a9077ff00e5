#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel::test {

// A hand-built ZIP archive whose every field a test can set, for archives the writer would
// never make.
struct RawMember
{
    std::string name = {};
    std::string data = {};
    uint16_t method = 8; // 0 stored, 8 deflated, anything else as given (data stored as is)
    uint16_t flags = 0x0800;
    uint16_t versionMadeBy = 20;
    uint32_t externalAttributes = 0;
    uint16_t dosDate = (44 << 9) | (6 << 5) | 15; // 2024-06-15
    uint16_t dosTime = (10 << 11) | (30 << 5) | 4; // 10:30:08
    std::string localExtra = {};
    bool corruptCrc = false;
    // For members sharing bytes with others: no local header or data of its own, and the central
    // entry points at this offset instead.
    bool noLocal = false;
    uint32_t centralOffset = 0;
    // ZIP64 extra fields: the local header's sizes, and the central entry's sizes and offset, go
    // there (their classic fields say 0xFFFFFFFF), as writers do for large members or always.
    bool zip64Local = false;
    bool zip64Central = false;
};

struct RawArchive
{
    bool zip64End = false; // a ZIP64 end record and locator before the end record
    std::string comment = {};
};

std::string buildZip(const std::vector<RawMember>& members, const RawArchive& archive = {});

// Runs a shell command; returns its exit status and puts stdout+stderr into `output`.
int runCommand(const std::string& command, std::string* output = nullptr);

// Quotes text for the shell.
std::string shellQuote(const std::string& text);

// Every path below `folder`, relative, sorted; folders end in "/".
std::vector<std::string> listTree(const std::string& folder);

} // namespace trel::test
