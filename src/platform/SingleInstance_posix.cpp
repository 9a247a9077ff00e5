#include "platform/SingleInstance.h"

#include "platform/Executable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace trel::platform {

SingleInstanceLock::SingleInstanceLock(const std::string& runtimeFolder)
{
    std::string folder = runtimeFolder.empty() ? environmentValue("XDG_RUNTIME_DIR") : runtimeFolder;
    if (folder.empty()) {
        m_path = std::string("/tmp/") + SingleInstanceName + "-" + std::to_string(::getuid());
    } else {
        m_path = folder + "/" + SingleInstanceName;
    }
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        return; // no guard: go on without it
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        m_state = State::Acquired;
        return;
    }
    m_state = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    ::close(m_fd);
    m_fd = -1;
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

} // namespace trel::platform
