#include "platform/AtomicFile.h"

#include "platform/Executable.h"
#include "platform/SafeFs.h"
#include "platform/StrictModes.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool grantsNoWrite(const struct stat& st)
{
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool readAll(int fd, std::string& content)
{
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

// Writes `content` to a temporary file beside `path` and renames it over `path`. `existing` is
// the current file's status (nullptr: no file). `folderRefused` tells that the file itself
// would take the write but its folder takes no new file.
bool writeThroughTemporary(const std::string& path,
                           std::string_view content,
                           unsigned newFileMode,
                           const struct stat* existing,
                           bool& folderRefused)
{
    folderRefused = false;
    if (existing && (grantsNoWrite(*existing) || ::access(path.c_str(), W_OK) != 0)) {
        errno = EACCES;
        return false;
    }
    const std::string folder = folderOf(path);
    struct stat folderStat
    {
    };
    if (::stat(folder.c_str(), &folderStat) != 0) {
        return false;
    }
    if (grantsNoWrite(folderStat) || ::access(folder.c_str(), W_OK) != 0) {
        folderRefused = true;
        errno = EACCES;
        return false;
    }

    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        folderRefused = true;
        return false;
    }
    const mode_t mode = existing ? (existing->st_mode & 07777) : static_cast<mode_t>(newFileMode);
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
        // Keeping the owner only works for root; a failure here is not a reason to lose the write.
        [[maybe_unused]] const int ignored = ::fchown(fd, existing->st_uid, existing->st_gid);
        ok = ::fchmod(fd, mode) == 0;
    }
    ok = ok && writeAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = ok ? errno : savedErrno;
        ::unlink(temporary.c_str());
        errno = failure;
        return false;
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Overwrites a regular file's bytes where they are and syncs them: for a file whose folder
// takes no temporary file. Not atomic, which is why it is only the fallback.
bool rewriteInPlace(const std::string& path, std::string_view content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ok = false;
    }
    ok = ok && writeAll(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        errno = savedErrno;
    }
    return ok;
}

// The file that a chain of symbolic links at `path` ends at (`path` itself when it is no
// link). The end may not exist yet: a link to a file still to be made leads to where it will be.
bool resolveLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st
        {
        };
        if (::lstat(target.c_str(), &st) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            return true;
        }
        std::string link(4096, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) == link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        link.resize(static_cast<size_t>(length));
        target = (!link.empty() && link.front() == '/') ? link : folderOf(target) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// A shared file reached through a symbolic link is used only when no one but the user and root
// could have laid the way to it: the link, the folders that lead to it and the folders that lead
// to its target (the target file itself may be the group's). Otherwise a planted link would make
// the user write wherever another user points it.
bool linkIsTrusted(const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return true;
    }
    TrustRule rule;
    rule.owners = {static_cast<unsigned>(::geteuid()), 0u};
    rule.endExempt = true;
    return !firstUntrustedComponent(path, rule);
}

// The file a shared file's path leads to; NotRegular for a link that is not trusted.
SharedFileStatus sharedFileTarget(const std::string& path, std::string& target)
{
    if (!linkIsTrusted(path)) {
        return SharedFileStatus::NotRegular;
    }
    return resolveLinks(path, target) ? SharedFileStatus::Ok : SharedFileStatus::Failed;
}

// An advisory lock on the folder of a shared file, held for the object's life. The folder and
// not the file is locked, because every write replaces the file by another one; a folder
// that cannot be opened for reading means going on without the lock.
class FolderLock
{
public:
    FolderLock(const std::string& folder, int operation)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        while (m_fd >= 0 && ::flock(m_fd, operation) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0) {
            ::close(m_fd); // releases the lock
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

// Reads a regular file, refusing anything else before it is opened (a FIFO would block the
// open or the read). `st` receives the file's status.
SharedFileStatus readRegularFile(const std::string& path, std::string& content, struct stat& st)
{
    content.clear();
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? SharedFileStatus::Missing : SharedFileStatus::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return SharedFileStatus::NotRegular;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? SharedFileStatus::Missing : SharedFileStatus::Failed;
    }
    SharedFileStatus status = SharedFileStatus::Ok;
    if (::fstat(fd, &st) != 0) {
        status = SharedFileStatus::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        status = SharedFileStatus::NotRegular; // swapped since the check above
    } else if (!readAll(fd, content)) {
        status = SharedFileStatus::Failed;
    }
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return status;
}

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode)
{
    struct stat fileStat
    {
    };
    const bool exists = ::stat(path.c_str(), &fileStat) == 0;
    bool folderRefused = false;
    return writeThroughTemporary(path, content, newFileMode, exists ? &fileStat : nullptr, folderRefused);
}

SharedFileStatus readSharedFile(const std::string& path, std::string& content)
{
    content.clear();
    std::string target;
    if (const SharedFileStatus found = sharedFileTarget(path, target); found != SharedFileStatus::Ok) {
        return found;
    }
    const FolderLock lock(folderOf(target), LOCK_SH);
    struct stat st
    {
    };
    return readRegularFile(target, content, st);
}

SharedFileStatus updateSharedFile(const std::string& path,
                                  unsigned sharedFileMode,
                                  const std::function<std::string(const std::string& current)>& edit)
{
    std::string target;
    if (const SharedFileStatus found = sharedFileTarget(path, target); found != SharedFileStatus::Ok) {
        return found;
    }
    const FolderLock lock(folderOf(target), LOCK_EX);
    const unsigned newFileMode = newFileModeInPath(folderOf(target), sharedFileMode);
    std::string current;
    struct stat st
    {
    };
    const SharedFileStatus read = readRegularFile(target, current, st);
    if (read != SharedFileStatus::Ok && read != SharedFileStatus::Missing) {
        return read;
    }
    const bool exists = read == SharedFileStatus::Ok;
    const std::string updated = edit(current);
    bool folderRefused = false;
    if (writeThroughTemporary(target, updated, newFileMode, exists ? &st : nullptr, folderRefused)) {
        return SharedFileStatus::Ok;
    }
    if (folderRefused && exists && rewriteInPlace(target, updated)) {
        return SharedFileStatus::Ok;
    }
    return SharedFileStatus::Failed;
}

std::string makeFolders(const std::string& folder, unsigned mode)
{
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
                return part + "：" + systemErrorText(errno);
            }
        }
    }
    struct stat st
    {
    };
    if (::stat(folder.c_str(), &st) != 0) {
        return folder + "：" + systemErrorText(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return folder + "：" + systemErrorText(ENOTDIR);
    }
    return {};
}

} // namespace trel::platform
