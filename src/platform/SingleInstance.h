#pragma once

#include <string>

namespace trel::platform {

inline constexpr const char* SingleInstanceName = "Mutex_TrelServer_Trelnode_ONLYONE";

// The folders the lock file may live in, tried in this order:
// - `runtimeDir` ($XDG_RUNTIME_DIR) when set and owned by this user;
// - `userRunDir` (/run/user/<uid>) when it is this user's folder and no one else may write there;
// - a private folder of this user's own under `tmpDir`, made 0700 when missing. A name taken by
//   anything but such a folder (another user's folder, a link, a file) is passed over for the
//   next name.
// In any of them, a lock file that another user owns is never used: the next place is tried.
struct RuntimePlaces
{
    std::string runtimeDir;
    std::string userRunDir;
    std::string tmpDir = "/tmp";

    // The real places for the user running this process.
    static RuntimePlaces forThisUser();
};

// One manager per user session: an exclusive, non-blocking flock on a file in the user's runtime
// folder, held until this object is destroyed. The descriptor is close-on-exec, so a server
// launched by the manager never keeps the next manager out.
class SingleInstanceLock
{
public:
    // Unavailable: no place would take a lock file; the manager goes on without the guard.
    enum class State { Acquired, HeldElsewhere, Unavailable };

    explicit SingleInstanceLock(const RuntimePlaces& places = RuntimePlaces::forThisUser());
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State state() const { return m_state; }
    // The lock file used ("" when Unavailable).
    const std::string& path() const { return m_path; }

private:
    bool tryFolder(const std::string& folder);

    int m_fd = -1;
    State m_state = State::Unavailable;
    std::string m_path;
};

} // namespace trel::platform
