/*
 * Implements the file-system calls with POSIX and Linux calls. Each system call is repeated on
 * EINTR by withoutInterruption. The descriptors returned are wrapped in UniqueFd, which closes
 * them, and stat results are turned into FileFacts by fill. Calls on a name below an open folder
 * pass O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so the last name is never followed. sync_file_range and
 * syncfs are Linux-only.
 */
#include "platform/SafeFs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {

namespace {

// FIFOs, sockets and devices all become Other. Missing is never produced here.
FileKind kindOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return FileKind::Regular;
    }
    if (S_ISDIR(mode)) {
        return FileKind::Folder;
    }
    if (S_ISLNK(mode)) {
        return FileKind::SymbolicLink;
    }
    return FileKind::Other;
}

// The mask 07777 keeps the setuid, setgid and sticky bits and drops the file-type bits. The
// modification time keeps whole seconds only.
void fill(const struct stat& st, FileFacts& facts)
{
    facts.kind = kindOf(st.st_mode);
    facts.size = uint64_t(st.st_size);
    facts.modifiedSeconds = int64_t(st.st_mtim.tv_sec);
    facts.mode = unsigned(st.st_mode & 07777);
    facts.owner = unsigned(st.st_uid);
    facts.group = unsigned(st.st_gid);
}

// Returns the first result that is not negative, or the first failure whose errno is not EINTR.
template <typename Call>
auto withoutInterruption(Call call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

} // namespace

void UniqueFd::reset(int fd)
{
    // The old descriptor is closed before the new one is taken, and the result of close is
    // ignored.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

UniqueFd openFolder(const std::string& path)
{
    return UniqueFd(withoutInterruption([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

UniqueFd openSourceFile(const std::string& path)
{
    // O_NONBLOCK keeps the open of a FIFO that has no writer from waiting, and it stays set for
    // later reads. O_NOCTTY keeps a terminal from becoming the controlling terminal. A link as the
    // last name fails with ELOOP.
    return UniqueFd(withoutInterruption(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

UniqueFd openForReading(const std::string& path)
{
    return UniqueFd(
        withoutInterruption([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

UniqueFd createNewFile(const std::string& path, unsigned mode)
{
    // With O_CREAT, O_EXCL fails with EEXIST on any existing name, a dangling link included.
    return UniqueFd(withoutInterruption(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)); }));
}

bool factsOfPath(const std::string& path, FileFacts& facts)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0) {
        facts = {};
        // A missing path, or a path component that is not a folder, gives kind Missing and true.
        // Other errors give false with `facts` reset.
        return errno == ENOENT || errno == ENOTDIR;
    }
    fill(st, facts);
    return true;
}

bool syncFolder(const std::string& path)
{
    const UniqueFd folder = openFolder(path);
    return folder && syncFile(folder.get());
}

UniqueFd openFolderBeneath(int folder, const std::string& name, bool create)
{
    // 0777 is reduced by the umask. EEXIST is accepted here, and the open then fails if that name
    // is a file or a link.
    if (create && ::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return UniqueFd();
    }
    return UniqueFd(withoutInterruption(
        [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

UniqueFd createFileBeneath(int folder, const std::string& name, unsigned mode)
{
    return UniqueFd(withoutInterruption([&] {
        // Opened write-only, unlike createNewFile, which opens read-write.
        return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    }));
}

bool factsBeneath(int folder, const std::string& name, FileFacts& facts)
{
    struct stat st
    {
    };
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        facts = {};
        // Only ENOENT counts as missing here, unlike factsOfPath, which also counts ENOTDIR.
        return errno == ENOENT;
    }
    fill(st, facts);
    return true;
}

bool renameBeneath(int folder, const std::string& from, const std::string& to)
{
    // Both names are in the same folder, and an existing `to` is replaced.
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

bool removeFileBeneath(int folder, const std::string& name)
{
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

size_t longestNameIn(int folder)
{
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    // fpathconf gives -1 on error or when there is no limit. In both cases the result is 255.
    return limit > 0 ? size_t(limit) : 255;
}

bool factsOf(int fd, FileFacts& facts)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    fill(st, facts);
    return true;
}

bool readSome(int fd, void* buffer, size_t length, size_t& got)
{
    const ssize_t n = withoutInterruption([&] { return ::read(fd, buffer, length); });
    // The end of the file and a failure both leave `got` at 0. Only the return value tells them
    // apart.
    got = n > 0 ? size_t(n) : 0;
    return n >= 0;
}

// Repeats pread until `length` bytes are read or the end is reached. Example: a 100-byte file read
// at offset 90 for 20 bytes gives got 10 and true.
bool readAt(int fd, uint64_t offset, void* buffer, size_t length, size_t& got)
{
    got = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (got < length) {
        const ssize_t n
            = withoutInterruption([&] { return ::pread(fd, bytes + got, length - got, off_t(offset + got)); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t length)
{
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = withoutInterruption([&] { return ::write(fd, bytes, length); });
        if (n < 0) {
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

bool writeAllAt(int fd, uint64_t offset, const void* data, size_t length)
{
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // pwrite leaves the file offset alone, so each partial write moves `offset` forward here.
        const ssize_t n = withoutInterruption([&] { return ::pwrite(fd, bytes, length, off_t(offset)); });
        if (n < 0) {
            return false;
        }
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool syncFile(int fd)
{
    return withoutInterruption([&] { return ::fsync(fd); }) == 0;
}

void startWriteBack(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool syncFileSystemOf(int fd)
{
    return ::syncfs(fd) == 0;
}

bool setModeAndOwner(int fd, unsigned mode, unsigned owner, unsigned group)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (st.st_uid != uid_t(owner) || st.st_gid != gid_t(group)) {
        // Only root can give a file away; anyone else keeps the file as their own.
        [[maybe_unused]] const int ignored = ::fchown(fd, uid_t(owner), gid_t(group));
    }
    // fchmod comes after fchown because fchown can clear the setuid and setgid bits, and fchmod
    // sets them again.
    return ::fchmod(fd, mode_t(mode)) == 0;
}

bool setMode(int fd, unsigned mode)
{
    return ::fchmod(fd, mode_t(mode)) == 0;
}

bool setModifiedTime(int fd, int64_t seconds)
{
    struct timespec times[2] {};
    // UTIME_OMIT leaves the access time as it is. The modification time is set to `seconds`, with
    // 0 nanoseconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    return ::futimens(fd, times) == 0;
}

bool isSharedFolder(const FileFacts& folder)
{
    return folder.kind == FileKind::Folder && (folder.mode & S_ISGID) != 0 && (folder.mode & S_IWGRP) != 0;
}

unsigned newFileModeIn(int folder, unsigned sharedMode)
{
    FileFacts facts;
    const bool shared = factsOf(folder, facts) && isSharedFolder(facts);
    // Whatever the caller asks for, others never get a bit.
    return shared ? (sharedMode & 0660u) : 0600u;
}

unsigned newFileModeInPath(const std::string& folderPath, unsigned sharedMode)
{
    const UniqueFd folder = openFolder(folderPath);
    // A folder that cannot be opened counts as not shared.
    return folder ? newFileModeIn(folder.get(), sharedMode) : 0600u;
}

} // namespace trel::platform
