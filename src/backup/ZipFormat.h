#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Byte-level pieces of the ZIP format shared by the archive writer and reader: the classic records,
// and the ZIP64 ones used only where a count, size or offset does not fit them.
namespace trel::backup::zip {

inline constexpr uint32_t LocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t CentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t EndRecordSignature = 0x06054b50;
inline constexpr uint32_t Zip64LocatorSignature = 0x07064b50;
inline constexpr uint32_t Zip64EndRecordSignature = 0x06064b50;
inline constexpr size_t LocalHeaderSize = 30;
inline constexpr size_t CentralHeaderSize = 46;
inline constexpr size_t EndRecordSize = 22;
inline constexpr size_t Zip64LocatorSize = 20;
inline constexpr size_t Zip64EndRecordSize = 56;
// Longest comment the end record can announce; the record lies in the file's last
// EndRecordSize + MaxCommentSize bytes.
inline constexpr size_t MaxCommentSize = 0xFFFF;

inline constexpr uint16_t FlagEncrypted = 0x0001;
inline constexpr uint16_t FlagDataDescriptor = 0x0008;
inline constexpr uint16_t FlagUtf8 = 0x0800;
inline constexpr uint16_t MethodStored = 0;
inline constexpr uint16_t MethodDeflated = 8;
inline constexpr uint16_t VersionNeeded = 20;
inline constexpr uint16_t VersionMadeBy = 20; // host byte 0: MS-DOS
inline constexpr uint16_t Zip64Version = 45; // needed (and made by) for members with ZIP64 fields
inline constexpr uint16_t UnicodePathTag = 0x7075;
inline constexpr uint16_t Zip64ExtraTag = 0x0001;
// A classic field holding its largest value says that the real value is in the ZIP64 record or
// extra field; so a count or size reaching these needs ZIP64, not only one above them.
inline constexpr uint16_t Classic16Max = 0xFFFF;
inline constexpr uint32_t Classic32Max = 0xFFFFFFFF;

// MS-DOS attribute bit the archives carry; the others have no meaning here and are written as 0.
inline constexpr uint32_t DosReadOnly = 0x01;

inline void put16(std::string& out, uint16_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

inline void put32(std::string& out, uint32_t v)
{
    put16(out, uint16_t(v & 0xFFFF));
    put16(out, uint16_t(v >> 16));
}

inline void put64(std::string& out, uint64_t v)
{
    put32(out, uint32_t(v & 0xFFFFFFFF));
    put32(out, uint32_t(v >> 32));
}

inline uint16_t get16(const unsigned char* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t get32(const unsigned char* p)
{
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}

inline uint64_t get64(const unsigned char* p)
{
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

struct DosDateTime
{
    uint16_t date = 0;
    uint16_t time = 0;
};

// Local broken-down time in MS-DOS form; years outside 1980..2107 are clamped to the ends.
DosDateTime toDosDateTime(const std::tm& local);
// The local calendar time of an MS-DOS date and time; false when the fields are no valid date.
bool fromDosDateTime(DosDateTime dos, std::tm& local);

// Code page 437 bytes as UTF-8 (every one of the 256 bytes has a character).
std::string cp437ToUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view text);

// The folder-relative path a member name stands for: both separators accepted, empty and "."
// components dropped, a trailing separator kept as the mark of a folder entry; "./" for a folder
// entry naming the target itself ("./"). Returns an empty string and sets `why` for a name that
// must not be extracted: absolute, with a drive letter, climbing out with "..", holding a NUL or
// another control character, or naming nothing.
std::string safeRelativePath(std::string_view name, std::string& why);

// Why a file name cannot go into an archive so that a restore gives back exactly that name, or
// "" when it can: it must be UTF-8, and safeRelativePath must keep it as it is (no backslash, no
// drive-letter start, no "..", "." or empty component, no control character).
std::string memberNameProblem(std::string_view name);

// The name for a message: valid UTF-8 kept, control characters and stray bytes as \xNN, so the
// text is neither cut at a NUL nor garbled.
std::string printableName(std::string_view name);

} // namespace trel::backup::zip
