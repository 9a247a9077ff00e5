// trelrepair: puts the installation tree /opt/trelgrid into the layout of the shared installation,
// run as root by the package's maintainer script at every configure.
//
// Earlier packages left bin/ and app/ writable by the group, so a member may have planted files,
// folders or symbolic links anywhere in them, and may still be swapping them while this runs. So
// the tree is never walked by path: every folder is opened below its already repaired parent with
// O_NOFOLLOW|O_DIRECTORY and made root's (fchown, fchmod) before anything in it is looked at; once
// a folder is root's, no member can change a name in it any more. Files are changed only through
// their own descriptors, and only regular files with one link.
//
// What the packages do not list in the code folders is not deleted but moved into a root-only
// quarantine folder and reported. The run-time places (the settings file, the server's
// configuration, the data and uploaded-files folders) get the group; what members keep in the
// folders among them is theirs and left alone.
//
//   trelrepair ROOT GROUP QUARANTINE-PARENT LISTED-PATHS-FILE
//
// LISTED-PATHS-FILE holds the absolute paths the installed packages list (dpkg-query -L), one a
// line. Exit status 0 when the tree is in order (with what was moved reported on standard
// output), 1 on any failure (reported on standard error), 2 on wrong use.

#include "platform/SafeFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

using trel::platform::UniqueFd;

constexpr mode_t CodeFolderMode = 0755;
constexpr mode_t SharedFolderMode = 02770;
constexpr mode_t SharedFileMode = 0660;

// What each place below the root is.
enum class Place {
    Code, // shipped: root's, writable by no one else; what is not listed goes to quarantine
    SharedFolder, // root:group 2770, its content belongs to the members
    SharedFile, // root:group 0660, made when missing
};

struct RunTimePlace
{
    const char* path;
    Place place;
};

// The run-time places; everything else below bin/ and app/ is code.
constexpr RunTimePlace RunTimePlaces[] = {
    {"bin/TrelSetup.ini", Place::SharedFile},
    {"app/lua/trelconfig.lua", Place::SharedFile},
    {"app/html/file", Place::SharedFolder},
    {"data", Place::SharedFolder},
};

Place placeOf(const std::string& relative)
{
    for (const RunTimePlace& p : RunTimePlaces) {
        if (relative == p.path) {
            return p.place;
        }
    }
    return Place::Code;
}

class Repair
{
public:
    Repair(std::string root, gid_t group, std::string quarantineParent, std::set<std::string> listed)
        : m_root(std::move(root))
        , m_group(group)
        , m_quarantineParent(std::move(quarantineParent))
        , m_listed(std::move(listed))
    {
    }

    bool run()
    {
        UniqueFd root = openRoot();
        if (!root) {
            return false;
        }
        if (!makeOwn(root.get(), m_root, 0, CodeFolderMode)) {
            return false;
        }
        for (const char* top : {"bin", "app"}) {
            if (UniqueFd folder = openListedFolder(root.get(), top, top)) {
                walkCode(folder.get(), top);
            }
        }
        // The data folder is made whether or not a package lists it: the manager provisions it.
        walkShared(root.get(), "data", "data", true);
        return m_ok;
    }

private:
    std::string full(const std::string& relative) const { return m_root + "/" + relative; }
    bool listed(const std::string& relative) const { return m_listed.count(full(relative)) != 0; }

    void fail(const std::string& what, int err)
    {
        std::cerr << "trelrepair: " << what << ": " << std::strerror(err) << "\n";
        m_ok = false;
    }

    // The root, opened from "/" one name at a time without following links. Every folder above it
    // must be root's, and writable by no one else unless it is sticky (as /tmp, where no one else
    // can rename root's folder), or nothing below could be trusted.
    UniqueFd openRoot()
    {
        if (m_root.empty() || m_root[0] != '/') {
            fail(m_root + " is not an absolute path", EINVAL);
            return UniqueFd();
        }
        UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string path = "/";
        size_t start = 1;
        for (;;) {
            struct stat st
            {
            };
            if (!folder) {
                fail(path, errno);
                return UniqueFd();
            }
            if (::fstat(folder.get(), &st) != 0) {
                fail(path, errno);
                return UniqueFd();
            }
            if (start >= m_root.size()) {
                return folder; // the root itself is made root's before anything below it is used
            }
            const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            if (st.st_uid != 0 || (othersWrite && (st.st_mode & S_ISVTX) == 0)) {
                fail(path + " may be changed by others than root", EPERM);
                return UniqueFd();
            }
            const size_t slash = m_root.find('/', start);
            const std::string name
                = m_root.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            start = slash == std::string::npos ? m_root.size() : slash + 1;
            if (name.empty()) {
                continue;
            }
            path += (path.size() > 1 ? "/" : "") + name;
            folder = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
    }

    bool makeOwn(int fd, const std::string& path, gid_t group, mode_t mode)
    {
        if (::fchown(fd, 0, group) != 0 || ::fchmod(fd, mode) != 0) {
            fail(path, errno);
            return false;
        }
        return true;
    }

    // Opens the folder `name` below `parent` and makes it root's before anything in it is used.
    // Something else there (a link, a file) goes to quarantine; nothing is returned then.
    UniqueFd openListedFolder(int parent, const std::string& name, const std::string& relative)
    {
        UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ELOOP || errno == ENOTDIR) {
                quarantine(parent, name, relative);
            } else if (errno != ENOENT) {
                fail(full(relative), errno);
            }
            return UniqueFd();
        }
        if (!makeOwn(folder.get(), full(relative), 0, CodeFolderMode)) {
            return UniqueFd();
        }
        return folder;
    }

    std::vector<std::string> namesIn(int folder, const std::string& relative)
    {
        std::vector<std::string> names;
        const int copy = ::dup(folder);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            if (copy >= 0) {
                ::close(copy);
            }
            fail(full(relative), errno);
            return names;
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
        return names;
    }

    // `folder` is root's already: no name in it changes while it is walked.
    void walkCode(int folder, const std::string& relative)
    {
        for (const std::string& name : namesIn(folder, relative)) {
            const std::string child = relative + "/" + name;
            switch (placeOf(child)) {
            case Place::SharedFile:
                sharedFile(folder, name, child);
                continue;
            case Place::SharedFolder:
                walkShared(folder, name, child, false);
                continue;
            case Place::Code:
                break;
            }
            struct stat st
            {
            };
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(full(child), errno);
                continue;
            }
            if (!listed(child)) {
                quarantine(folder, name, child);
            } else if (S_ISDIR(st.st_mode)) {
                if (UniqueFd sub = openListedFolder(folder, name, child)) {
                    walkCode(sub.get(), child);
                }
            } else if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
                shippedFile(folder, name, child);
            } else {
                // At a shipped name but not the shipped file: a link, or a file a member made.
                quarantine(folder, name, child);
            }
        }
        // The run-time places are made where their folder is shipped.
        for (const RunTimePlace& p : RunTimePlaces) {
            const std::string path = p.path;
            if (path.rfind(relative + "/", 0) != 0 || path.find('/', relative.size() + 1) != std::string::npos) {
                continue;
            }
            const std::string name = path.substr(relative.size() + 1);
            struct stat st
            {
            };
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
                continue;
            }
            if (p.place == Place::SharedFile) {
                makeSharedFile(folder, name, path);
            } else {
                walkShared(folder, name, path, true);
            }
        }
    }

    // A shipped file: root's, its mode without write or set-id bits for anyone but root.
    void shippedFile(int folder, const std::string& name, const std::string& relative)
    {
        UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {
        };
        if (!file || ::fstat(file.get(), &st) != 0) {
            fail(full(relative), errno);
            return;
        }
        makeOwn(file.get(), full(relative), 0, (st.st_mode & S_IXUSR) ? 0755 : 0644);
    }

    void sharedFile(int folder, const std::string& name, const std::string& relative)
    {
        UniqueFd file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {
        };
        if (!file && errno == ENOENT) {
            makeSharedFile(folder, name, relative);
            return;
        }
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            // A link, a FIFO, a folder or a second name of another file: not the settings.
            quarantine(folder, name, relative);
            makeSharedFile(folder, name, relative);
            return;
        }
        makeOwn(file.get(), full(relative), m_group, SharedFileMode);
    }

    // A new run-time file; the server's configuration starts as a copy of the shipped default.
    void makeSharedFile(int folder, const std::string& name, const std::string& relative)
    {
        UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            fail(full(relative), errno);
            return;
        }
        if (!makeOwn(file.get(), full(relative), m_group, SharedFileMode)) {
            return;
        }
        if (name == "trelconfig.lua") {
            UniqueFd source(::openat(folder, "trelconfig_default.lua", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            char buffer[65536];
            ssize_t got = 0;
            while (source && (got = ::read(source.get(), buffer, sizeof buffer)) > 0) {
                if (::write(file.get(), buffer, static_cast<size_t>(got)) != got) {
                    fail(full(relative), errno);
                    return;
                }
            }
        }
        std::cout << "trelrepair: made " << full(relative) << "\n";
    }

    // A run-time folder: root:group 2770 (made when `create`). Inside it only the folders the
    // packages list are repaired, and only while they are folders; the rest is the members'.
    void walkShared(int parent, const std::string& name, const std::string& relative, bool create)
    {
        if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(full(relative), errno);
            return;
        }
        UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if ((errno == ELOOP || errno == ENOTDIR) && placeOf(relative) == Place::SharedFolder) {
                quarantine(parent, name, relative);
                walkShared(parent, name, relative, true);
            } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
                fail(full(relative), errno);
            }
            return;
        }
        if (!makeOwn(folder.get(), full(relative), m_group, SharedFolderMode)) {
            return;
        }
        for (const std::string& child : namesIn(folder.get(), relative)) {
            if (listed(relative + "/" + child)) {
                struct stat st
                {
                };
                if (::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    walkShared(folder.get(), child, relative + "/" + child, false);
                }
            }
        }
    }

    // Moves `name` (whatever it is; a folder with all it holds, a link itself) out of the tree.
    void quarantine(int folder, const std::string& name, const std::string& relative)
    {
        if (!m_quarantine && !openQuarantine()) {
            return;
        }
        std::string flat = relative;
        for (char& c : flat) {
            if (c == '/') {
                c = '%';
            }
        }
        std::string target = flat;
        struct stat st
        {
        };
        for (int n = 1; ::fstatat(m_quarantine.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
            target = flat + "." + std::to_string(n);
        }
        if (::renameat(folder, name.c_str(), m_quarantine.get(), target.c_str()) != 0) {
            fail("moving " + full(relative) + " to " + m_quarantinePath, errno);
            return;
        }
        std::cout << "trelrepair: " << full(relative) << " is not part of the packages; moved to " << m_quarantinePath
                  << "/" << target << "\n";
    }

    bool openQuarantine()
    {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        ::localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        if (::mkdir(m_quarantineParent.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(m_quarantineParent, errno);
            return false;
        }
        UniqueFd parent(::open(m_quarantineParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {
        };
        if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            fail(m_quarantineParent + " is not a folder of root's alone", parent ? EPERM : errno);
            return false;
        }
        const std::string name = std::string("quarantine-") + stamp;
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(m_quarantineParent + "/" + name, errno);
            return false;
        }
        UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            fail(m_quarantineParent + "/" + name, folder ? EPERM : errno);
            return false;
        }
        m_quarantinePath = m_quarantineParent + "/" + name;
        m_quarantine = std::move(folder);
        return true;
    }

    std::string m_root;
    gid_t m_group;
    std::string m_quarantineParent;
    std::set<std::string> m_listed;
    std::string m_quarantinePath;
    UniqueFd m_quarantine;
    bool m_ok = true;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: trelrepair ROOT GROUP QUARANTINE-PARENT LISTED-PATHS-FILE\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "trelrepair: only root may repair the installation\n";
        return 1;
    }
    const group* entry = ::getgrnam(argv[2]);
    if (!entry) {
        std::cerr << "trelrepair: no group " << argv[2] << "\n";
        return 1;
    }
    std::ifstream list(argv[4]);
    if (!list) {
        std::cerr << "trelrepair: cannot read " << argv[4] << "\n";
        return 1;
    }
    std::set<std::string> listed;
    for (std::string line; std::getline(list, line);) {
        listed.insert(line);
    }
    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    ::umask(077);
    Repair repair(root, entry->gr_gid, argv[3], std::move(listed));
    return repair.run() ? 0 : 1;
}
