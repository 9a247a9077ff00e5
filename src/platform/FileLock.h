#pragma once

#include <string>

namespace trel::platform {

// An exclusive flock on a lock file, taken without waiting and held until the object goes.
class ExclusiveFileLock
{
public:
    enum class State { Held, HeldElsewhere, Failed };

    // Opens `path` (made when missing, with `mode` set explicitly; never through a link) and
    // tries the lock once. The descriptor is close-on-exec, so no launched program keeps it.
    ExclusiveFileLock(const std::string& path, unsigned mode);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    State state() const { return m_state; }
    // Why the lock file could not be used (State::Failed).
    const std::string& error() const { return m_error; }

private:
    int m_fd = -1;
    State m_state = State::Failed;
    std::string m_error;
};

} // namespace trel::platform
