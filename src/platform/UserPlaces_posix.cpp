/*
 * folderWritableBy climbs from a folder to its nearest existing ancestor and applies the Unix
 * owner, group, then other permission rule to it. currentUserEnvironment collects the effective
 * uid and groups, the home folder and the variables, and currentUserPlaces passes that identity as
 * the probe to decideUserPlaces.
 */
#include "platform/UserPlaces.h"

#include "platform/Executable.h"
#include "platform/PathText.h"

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {

bool folderWritableBy(const std::string& folder, const UserIdentity& identity)
{
    std::string path = folder.empty() ? std::string(".") : folder;
    struct stat st
    {
    };
    // A missing folder is judged by what could create it: for "/var/lib/trelgridserver" that does
    // not exist yet, the walk moves up and judges "/var/lib". Errors other than ENOENT, or
    // reaching "/" or ".", answer false.
    while (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || path == "/" || path == ".") {
            return false;
        }
        path = parentOf(path);
    }
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (identity.uid == 0) {
        return true;
    }
    // Creating an entry needs write and search permission; the first class that matches decides.
    mode_t needed = S_IWOTH | S_IXOTH;
    // Only the first matching class counts, so an owner without owner write bits is refused even
    // when others may write.
    if (st.st_uid == identity.uid) {
        needed = S_IWUSR | S_IXUSR;
    } else if (std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) != identity.groups.end()) {
        needed = S_IWGRP | S_IXGRP;
    }
    return (st.st_mode & needed) == needed;
}

UserEnvironment currentUserEnvironment()
{
    UserEnvironment user;
    user.identity.uid = ::geteuid();
    // The effective group is listed first, whether or not getgroups also reports it; a name
    // appearing twice does no harm in the membership test.
    user.identity.groups.push_back(::getegid());
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // The second call may return fewer groups than counted, so only `got` entries are copied.
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) {
            user.identity.groups.push_back(groups[static_cast<size_t>(i)]);
        }
    }

    user.home = environmentValue("HOME");
    if (user.home.empty()) {
        struct passwd entry
        {
        };
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // Used only when HOME is empty. A failed lookup leaves the home empty, and "/" is then
        // used below.
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            user.home = found->pw_dir;
        }
    }
    if (user.home.empty()) {
        user.home = "/";
    }
    user.xdgConfigHome = environmentValue("XDG_CONFIG_HOME");
    user.xdgDataHome = environmentValue("XDG_DATA_HOME");
    user.xdgStateHome = environmentValue("XDG_STATE_HOME");
    user.allUsersProfile = environmentValue("ALLUSERSPROFILE");
    return user;
}

UserPlaces currentUserPlaces(const MachinePlaces& machine)
{
    const UserEnvironment user = currentUserEnvironment();
    return decideUserPlaces(
        user, [&user](const std::string& folder) { return folderWritableBy(folder, user.identity); }, machine);
}

} // namespace trel::platform
