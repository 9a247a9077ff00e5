#pragma once

#include "backup/ZipFormat.h"
#include "platform/SafeFs.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Streaming writer and checking reader of the ZIP archives the backups use (ZIP64 only where a
// count, size or offset needs it). Every failure is a
// trel::Error whose text is meant for the user.
namespace trel::backup {

struct Progress
{
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
};
// Called on the caller's thread: at the start, at most every 100 ms while working, and at the end.
using ProgressFn = std::function<void(const Progress&)>;

// ---- writing ----

struct PackSource
{
    std::string path; // file to read
    std::string memberName; // UTF-8 name in the archive, "/" between folders
};

// Every regular file below `folder` at any depth, hidden ones included, named by its path
// relative to the folder. Folders themselves give no entries; symbolic links and special files
// are not followed and give none either. A folder that cannot be read fails with its own path.
std::vector<PackSource> listFolderFiles(const std::string& folder);

struct PackOptions
{
    unsigned threads = 0; // compressing threads; 0: one per processor
    size_t chunkSize = 1 << 20; // large files are compressed in pieces of this size in parallel
    ProgressFn progress;
};

// Writes `archivePath` with one deflated member per source, in the given order. Names that a
// restore would refuse or change are refused before anything is written. Each source is opened
// without following a link and without blocking, and must be a regular file. The archive is built
// under a temporary name (mode 0600) in the same folder, synced, read back in full (structure and
// every member's CRC-32), and only then renamed into place; a failure leaves no new file and an
// existing archive of that name unchanged. Memory use does not grow with the files' sizes.
void writeArchive(const std::vector<PackSource>& sources,
                  const std::string& archivePath,
                  const PackOptions& options = {});

// ---- reading ----

// Random access to an archive's bytes.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly `length` bytes at `offset`, or a trel::Error.
    virtual void read(uint64_t offset, void* buffer, size_t length) = 0;
};

class MemorySource : public ByteSource
{
public:
    MemorySource(const void* data, size_t size)
        : m_data(static_cast<const unsigned char*>(data))
        , m_size(size)
    {
    }
    uint64_t size() const override { return m_size; }
    void read(uint64_t offset, void* buffer, size_t length) override;

private:
    const unsigned char* m_data;
    size_t m_size;
};

// An archive file, read with positioned reads (one instance may serve several threads).
class FileSource : public ByteSource
{
public:
    explicit FileSource(const std::string& path);
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    uint64_t size() const override { return m_size; }
    void read(uint64_t offset, void* buffer, size_t length) override;

private:
    std::string m_path;
    platform::UniqueFd m_fd;
    uint64_t m_size = 0;
};

// Serves the small reads that move forward through an archive (local headers, small members)
// from one larger read of the source; large reads go straight through. For one thread.
class ReadAheadSource : public ByteSource
{
public:
    explicit ReadAheadSource(ByteSource& source);
    uint64_t size() const override { return m_source.size(); }
    void read(uint64_t offset, void* buffer, size_t length) override;

private:
    ByteSource& m_source;
    std::string m_window;
    uint64_t m_start = 0;
    size_t m_filled = 0;
};

struct ZipMember
{
    std::string name; // the name as decoded (UTF-8)
    std::string path; // safe path relative to the target; ends in "/" for a folder entry
    bool folder = false;
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    zip::DosDateTime modified;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t externalAttributes = 0;
    uint64_t headerOffset = 0;
    uint64_t dataOffset = 0;
};

// Reads the central directory and checks the whole structure against the file before anything
// is extracted: the directory inside the file, the member count, every local header matching its
// central entry, every member's data inside the file and apart from every other member's,
// supported methods, safe names, no name that is both a file and a folder. ZIP64 records and
// extra fields are read where present; bytes before the archive, after the end record or after its
// comment are passed over when the central directory they leave checks out. Members come in
// central-directory order.
std::vector<ZipMember> readDirectory(ByteSource& source);

// The members as readDirectory gives them, held in little memory for archives of very many
// members: a small record each, and every name in one buffer.
class MemberList
{
public:
    size_t size() const { return m_records.size(); }
    void reserve(size_t count) { m_records.reserve(count); }
    void add(const ZipMember& member);

    ZipMember operator[](size_t i) const; // the member in full
    std::string_view name(size_t i) const;
    std::string_view path(size_t i) const;
    bool folder(size_t i) const { return m_records[i].folder; }
    uint64_t dataSize(size_t i) const { return m_records[i].size; }
    // The bytes the member takes in the archive: its local header up to the end of its data.
    uint64_t begin(size_t i) const { return m_records[i].headerOffset; }
    uint64_t end(size_t i) const { return m_records[i].dataOffset + m_records[i].compressedSize; }

private:
    struct Record
    {
        uint64_t headerOffset = 0;
        uint64_t dataOffset = 0;
        uint64_t compressedSize = 0;
        uint64_t size = 0;
        uint64_t text = 0; // where the path starts in m_text; the name follows when it differs
        uint32_t pathLength = 0;
        uint32_t nameLength = 0; // 0: the name is the path
        uint32_t crc = 0;
        uint32_t externalAttributes = 0;
        uint16_t versionMadeBy = 0;
        uint16_t flags = 0;
        uint16_t method = 0;
        zip::DosDateTime modified;
        bool folder = false;
    };
    std::vector<Record> m_records;
    std::string m_text;
};

// readDirectory into a MemberList.
MemberList readMemberList(ByteSource& source);

// Reads every member of the archive back and checks its size and CRC-32, writing nothing.
// Returns the members.
MemberList verifyArchive(const std::string& archivePath, unsigned threads = 0);

// Inflates members one after another, reusing its buffers.
class MemberReader
{
public:
    MemberReader();
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Streams the member's data through `sink` and checks its size and CRC-32 at the end.
    void read(ByteSource& source, const ZipMember& member, const std::function<void(const char*, size_t)>& sink);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

struct ExpectedMember
{
    std::string_view name;
    uint32_t crc = 0;
    uint64_t size = 0;
};

// Reads the archive back as verifyArchive does and checks that its members are exactly the
// `count` given by `expected(i)`, in order, each name restored as it is. Keeps only a few numbers
// per member, for archives of very many members.
void verifyArchiveHolds(const std::string& archivePath,
                        size_t count,
                        const std::function<ExpectedMember(size_t)>& expected,
                        unsigned threads = 0);

enum class SyncPolicy {
    FileSystemOnce, // one sync of the target's file system after every file is written
    EachFile, // every file synced on its own before its rename
    None, // left to the system (for callers that sync themselves, and to measure the cost)
};

struct ExtractOptions
{
    unsigned threads = 0; // extracting threads; 0: one per processor
    ProgressFn progress;
    SyncPolicy sync = SyncPolicy::FileSystemOnce;
    // Files removed beside a member when it replaces its file: member path -> name suffixes
    // (a database's journal belongs to the file it replaces).
    std::map<std::string, std::vector<std::string>> staleCompanions;
};

struct ExtractSummary
{
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
};

// Extracts the whole archive below `targetFolder` (created when missing). Existing files of the
// same names are replaced and keep their permission bits; nothing else is removed. Each file is
// written under a temporary name in its folder, its size and CRC-32 verified, synced, and only
// then renamed into place. Folders below the target are opened one level at a time and never
// through a symbolic link, so a link, even one made while extracting, leads nothing out of it.
ExtractSummary
extractArchive(const std::string& archivePath, const std::string& targetFolder, const ExtractOptions& options = {});

} // namespace trel::backup
