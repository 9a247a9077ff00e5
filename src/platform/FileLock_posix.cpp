#include "platform/FileLock.h"

#include "platform/Executable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, unsigned mode)
{
    // O_NONBLOCK: a FIFO planted under the name must not make the open wait.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // Made once; the mode is set on the new file, not left to the umask.
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::fchmod(fd, mode);
        } else if (errno == EEXIST) {
            fd = ::open(path.c_str(), flags);
        }
    }
    if (fd < 0) {
        m_error = systemErrorText(errno);
        return;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = systemErrorText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        m_state = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Failed;
        m_error = systemErrorText(errno);
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_state = State::Held;
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (m_fd >= 0) {
        ::close(m_fd); // releases the lock
    }
}

} // namespace trel::platform
