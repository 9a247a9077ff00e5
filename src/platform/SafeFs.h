#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// File-system calls on descriptors for the backup engine: folders are walked one level at a time
// from an open folder without following symbolic links, files are created exclusively, and data is
// synced before it counts. Functions return false (or an invalid descriptor) with errno set.
namespace trel::platform {

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

enum class FileKind { Missing, Regular, Folder, SymbolicLink, Other };

struct FileFacts
{
    FileKind kind = FileKind::Missing;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0; // since the epoch
    unsigned mode = 0; // permission bits (07777)
    unsigned owner = 0;
    unsigned group = 0;
};

// ---- whole paths (a link in the path itself is followed) ----

UniqueFd openFolder(const std::string& path);
// A file to read whose opening can never block (a FIFO, a device) and that is never a link.
UniqueFd openSourceFile(const std::string& path);
// An archive to read (a FIFO in its place does not make the open wait).
UniqueFd openForReading(const std::string& path);
// A new file, O_EXCL, read-write, with `mode` (less the umask).
UniqueFd createNewFile(const std::string& path, unsigned mode);
// Facts of `path` itself (a link is reported as a link).
bool factsOfPath(const std::string& path, FileFacts& facts);
bool syncFolder(const std::string& path);

// ---- one name below an open folder; the name is never followed when it is a link ----

// Opens (creating when missing and `create`) the folder `name` below `folder`. A link there
// fails with ELOOP or ENOTDIR.
UniqueFd openFolderBeneath(int folder, const std::string& name, bool create);
UniqueFd createFileBeneath(int folder, const std::string& name, unsigned mode);
// Facts of `name` below `folder`; kind Missing (and true) when there is none.
bool factsBeneath(int folder, const std::string& name, FileFacts& facts);
bool renameBeneath(int folder, const std::string& from, const std::string& to);
// Removes the file `name`; true when it is gone (also when it was never there).
bool removeFileBeneath(int folder, const std::string& name);
// The longest file name the folder's file system accepts, in bytes.
size_t longestNameIn(int folder);

// ---- open files ----

bool factsOf(int fd, FileFacts& facts);
// Reads up to `length` bytes; `got` 0 at the end.
bool readSome(int fd, void* buffer, size_t length, size_t& got);
bool readAt(int fd, uint64_t offset, void* buffer, size_t length, size_t& got);
bool writeAll(int fd, const void* data, size_t length);
bool writeAllAt(int fd, uint64_t offset, const void* data, size_t length);
bool syncFile(int fd);
// Starts writing the file's data to disk without waiting, so that a later sync finds little left
// to do. Only a hint: nothing is promised until a sync.
void startWriteBack(int fd);
// Syncs the whole file system that holds `fd`.
bool syncFileSystemOf(int fd);
// Sets permission bits and, where allowed (root), owner and group; an owner that cannot be kept
// is not an error.
bool setModeAndOwner(int fd, unsigned mode, unsigned owner, unsigned group);
bool setMode(int fd, unsigned mode);
bool setModifiedTime(int fd, int64_t seconds);

// ---- modes of new files ----

// A folder is shared when it is setgid and group-writable: the members of the installation's
// group all write there, so what one member makes the others must be able to use.
bool isSharedFolder(const FileFacts& folder);
// The mode a new file made in the open folder `folder` gets, set explicitly (never left to the
// umask): `sharedMode` (0660, archives 0640) in a shared folder, 0600 anywhere else. Never
// readable by others. A folder that cannot be examined counts as not shared.
unsigned newFileModeIn(int folder, unsigned sharedMode);
// The same for the folder at `folderPath` (followed when it is a link).
unsigned newFileModeInPath(const std::string& folderPath, unsigned sharedMode);

} // namespace trel::platform
