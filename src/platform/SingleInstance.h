#pragma once

#include <string>

namespace trel::platform {

inline constexpr const char* SingleInstanceName = "Mutex_TrelServer_Trelnode_ONLYONE";

// One manager per user session: an exclusive, non-blocking flock on a file in the user's runtime
// folder, held until this object is destroyed. The descriptor is close-on-exec, so a server
// launched by the manager never keeps the next manager out.
class SingleInstanceLock
{
public:
    enum class State { Acquired, HeldElsewhere, Unavailable };

    // `runtimeFolder` empty: $XDG_RUNTIME_DIR, or /tmp with the user id appended to the name.
    explicit SingleInstanceLock(const std::string& runtimeFolder = {});
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State state() const { return m_state; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    State m_state = State::Unavailable;
    std::string m_path;
};

} // namespace trel::platform
