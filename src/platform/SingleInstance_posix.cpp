#include "platform/SingleInstance.h"

#include "platform/Executable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

enum class FolderRule {
    Owned, // the user's own folder
    Private, // the user's own folder that no one else may write to
};

// Whether `folder` is a real folder (not a link) of this user's, by `rule`.
bool trustedFolder(const std::string& folder, FolderRule rule)
{
    struct stat st
    {
    };
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return rule == FolderRule::Owned || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's private folder under /tmp: only this user may enter it. A folder of ours with
// wider rights (made by hand) is narrowed to 0700 first.
bool privateTmpFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

RuntimePlaces RuntimePlaces::forThisUser()
{
    RuntimePlaces places;
    places.runtimeDir = environmentValue("XDG_RUNTIME_DIR");
    places.userRunDir = "/run/user/" + std::to_string(::getuid());
    return places;
}

SingleInstanceLock::SingleInstanceLock(const RuntimePlaces& places)
{
    if (!places.runtimeDir.empty() && trustedFolder(places.runtimeDir, FolderRule::Owned)
        && tryFolder(places.runtimeDir)) {
        return;
    }
    if (!places.userRunDir.empty() && trustedFolder(places.userRunDir, FolderRule::Private)
        && tryFolder(places.userRunDir)) {
        return;
    }
    if (places.tmpDir.empty()) {
        return;
    }
    // A fixed order of names, so every manager of this user arrives at the same folder. The
    // first pass prefers a folder made earlier (its name may be free again now), the second
    // makes one.
    const std::string base = places.tmpDir + "/trelgridmanage-" + std::to_string(::geteuid());
    constexpr int Names = 10;
    auto name = [&](int n) { return n == 0 ? base : base + "." + std::to_string(n); };
    for (const bool create : {false, true}) {
        for (int n = 0; n < Names; ++n) {
            const std::string folder = name(n);
            if (create) {
                ::mkdir(folder.c_str(), 0700); // may exist: the check below decides
            }
            if (privateTmpFolder(folder) && tryFolder(folder)) {
                return;
            }
        }
    }
}

// Opens and locks the lock file in `folder`. False when the folder gives no lock file of this
// user's own (the next place is tried); true when the question is settled here.
bool SingleInstanceLock::tryFolder(const std::string& folder)
{
    const std::string path = folder + "/" + SingleInstanceName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd); // another user's file is never trusted, locked or not
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        if (!held) {
            return false;
        }
        m_state = State::HeldElsewhere;
        m_path = path;
        return true;
    }
    m_fd = fd;
    m_state = State::Acquired;
    m_path = path;
    return true;
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

} // namespace trel::platform
