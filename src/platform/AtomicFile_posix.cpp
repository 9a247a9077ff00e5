#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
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

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode)
{
    const std::string folder = folderOf(path);
    struct stat folderStat
    {
    };
    if (::stat(folder.c_str(), &folderStat) != 0) {
        return false;
    }
    if (grantsNoWrite(folderStat) || ::access(folder.c_str(), W_OK) != 0) {
        errno = EACCES;
        return false;
    }

    struct stat fileStat
    {
    };
    const bool exists = ::stat(path.c_str(), &fileStat) == 0;
    if (exists && (grantsNoWrite(fileStat) || ::access(path.c_str(), W_OK) != 0)) {
        errno = EACCES;
        return false;
    }

    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const mode_t mode = exists ? (fileStat.st_mode & 07777) : static_cast<mode_t>(newFileMode);
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && exists && (fileStat.st_uid != ::geteuid() || fileStat.st_gid != ::getegid())) {
        // Keeping the owner only works for root; a failure here is not a reason to lose the write.
        [[maybe_unused]] const int ignored = ::fchown(fd, fileStat.st_uid, fileStat.st_gid);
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

bool readWholeFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}

} // namespace trel::platform
