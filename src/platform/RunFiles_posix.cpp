/*
 * Names and cleans up a run's lock file and temporaries, and finds and removes those of runs that
 * are over. begin makes a lock file under a random tag with O_EXCL, takes an exclusive flock on it
 * and checks it is still linked under its name. Temporary names come from that run prefix plus a
 * number from an atomic counter. removeDeadRunFiles takes the free locks of this user's lock files
 * and keeps them in a map while removeTemporaries walks the folder, and with wholeTree every
 * folder below, deleting matching temporaries. Only then are the lock files unlinked.
 */
#include "platform/RunFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace trel::platform {

namespace {

constexpr std::string_view Prefix = ".trel-";
constexpr std::string_view LockSuffix = ".lock";
constexpr std::string_view TemporarySuffix = ".tmp";
// The tag is exactly this many lowercase hex digits, which is what newTag's "%08x" produces.
constexpr size_t TagLength = 8;

// The parts of a parsed name: `run` is the prefix up to the tag, shared by a run's lock and all
// its temporaries, and it is the key of the map of dead runs.
struct RunFileName
{
    std::string run; // ".trel-<uid>-<pid>-<tag>"
    unsigned long uid = 0;
    bool lock = false;
};

// Reads at most 10 decimal digits from `at` and moves `at` past them. It succeeds only if there is
// at least one digit and the digits stop at the end or at a non-digit. So "12345678901" fails,
// because after ten digits a digit still follows. `value` is written even when the read fails.
bool digitsAt(std::string_view text, size_t& at, unsigned long* value = nullptr)
{
    const size_t start = at;
    unsigned long v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) {
        v = v * 10 + unsigned(text[at] - '0');
        ++at;
    }
    if (value) {
        *value = v;
    }
    return at > start && (at == text.size() || text[at] < '0' || text[at] > '9');
}

// Wants exactly TagLength lowercase hex digits. Uppercase fails, and so does running past the end,
// because the '\0' it reads there is not a hex digit.
bool hexAt(std::string_view text, size_t& at)
{
    for (size_t i = 0; i < TagLength; ++i, ++at) {
        const char c = at < text.size() ? text[at] : '\0';
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// ".trel-<uid>-<pid>-<tag>.lock" or ".trel-<uid>-<pid>-<tag>-<n>.tmp".
std::optional<RunFileName> parseRunFileName(std::string_view name)
{
    if (!name.starts_with(Prefix)) {
        return std::nullopt;
    }
    RunFileName parsed;
    // The pid is checked as digits but not kept; only the uid is needed, to skip other users'
    // locks.
    size_t at = Prefix.size();
    if (!digitsAt(name, at, &parsed.uid) || at >= name.size() || name[at++] != '-' || !digitsAt(name, at)
        || at >= name.size() || name[at++] != '-' || !hexAt(name, at)) {
        return std::nullopt;
    }
    parsed.run = std::string(name.substr(0, at));
    const std::string_view rest = name.substr(at);
    if (rest == LockSuffix) {
        parsed.lock = true;
        return parsed;
    }
    // Example: in ".trel-1000-42-0badf00d-3.tmp", `rest` is "-3.tmp". Parsing starts after the
    // '-', reads "3" so that n becomes 2, and rest.substr(2) is ".tmp". "-.tmp" fails because
    // digitsAt needs at least one digit.
    size_t n = 1;
    if (rest.empty() || rest[0] != '-' || !digitsAt(rest, n) || rest.substr(n) != TemporarySuffix) {
        return std::nullopt;
    }
    return parsed;
}

template <typename F>
auto retrying(F call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// d_type is DT_UNKNOWN on file systems that do not report it, and callers treat that case like a
// folder.
struct Entry
{
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// The names in the open folder, without "." and "..".
bool listNames(int folder, std::vector<Entry>& entries)
{
    // Opening "." relative to `folder` gives a new descriptor. fdopendir and closedir therefore
    // own and close that one, and the caller's folder stays open.
    const int fd = retrying([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") {
            entries.push_back({std::string(name), e->d_type});
        }
    }
    ::closedir(dir);
    return true;
}

// Checks the name itself, not the target of a link, and counts it as its own only if its owner is
// the effective uid.
bool isOwnFile(int folder, const std::string& name, struct stat& st)
{
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid();
}

// Takes 32 random bits as 8 hex digits. If getrandom fails, it uses a value mixed from the pid and
// the current time.
std::string newTag()
{
    unsigned value = 0;
    if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
        value = unsigned(::getpid()) * 2654435761u ^ unsigned(::time(nullptr));
    }
    char tag[TagLength + 1];
    std::snprintf(tag, sizeof tag, "%08x", value);
    return tag;
}

// Removes the dead runs' temporaries in `folder` and, with `wholeTree`, below it.
size_t removeTemporaries(int folder, const std::map<std::string, UniqueFd>& dead, bool wholeTree)
{
    std::vector<Entry> entries;
    if (!listNames(folder, entries)) {
        return 0;
    }
    size_t removed = 0;
    for (const auto& entry : entries) {
        const auto parsed = parseRunFileName(entry.name);
        if (parsed) {
            struct stat st
            {
            };
            // A run-file name is never descended into, even if it is a folder. A dead run's
            // temporary folder is removed whole by removeTreeBeneath instead.
            if (!parsed->lock && dead.contains(parsed->run) && isOwnFile(folder, entry.name, st)
                && removeTreeBeneath(folder, entry.name)) {
                ++removed;
            }
            continue;
        }
        // Only folders, or entries whose type is unknown, are tried for descent.
        if (!wholeTree || (entry.type != DT_DIR && entry.type != DT_UNKNOWN)) {
            continue;
        }
        // O_NOFOLLOW makes a link fail to open, and O_DIRECTORY makes a non-folder fail.
        // O_NONBLOCK keeps a FIFO of unknown type from blocking the open.
        const UniqueFd below(retrying([&] {
            return ::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }));
        if (below) {
            removed += removeTemporaries(below.get(), dead, wholeTree);
        }
    }
    return removed;
}

} // namespace

RunFiles::RunFiles(UniqueFd folder, UniqueFd lock, std::string run)
    : m_folder(std::move(folder))
    , m_lock(std::move(lock))
    , m_run(std::move(run))
{
}

std::unique_ptr<RunFiles> RunFiles::begin(int folder)
{
    // The object keeps its own duplicate of the folder, so the caller may close theirs.
    UniqueFd ownFolder(retrying([&] { return ::fcntl(folder, F_DUPFD_CLOEXEC, 0); }));
    if (!ownFolder) {
        return nullptr;
    }
    // On EEXIST, a tag that collided with an existing file, the loop tries a new tag. Any other
    // error ends begin. O_EXCL with O_NOFOLLOW never reuses an existing file or link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string run
            = std::string(Prefix) + std::to_string(::geteuid()) + "-" + std::to_string(::getpid()) + "-" + newTag();
        const std::string name = run + std::string(LockSuffix);
        UniqueFd lock(retrying(
            [&] { return ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
        if (!lock) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        // A cleaner may have taken the new file for a dead run's and removed it before the lock
        // was taken: then the lock guards nothing, and a new one is made.
        struct stat held
        {
        };
        struct stat named
        {
        };
        // The flock must be taken, the file must still have a link, and the name must still refer
        // to the same inode. Otherwise the descriptor closes at the end of the iteration and the
        // loop tries a new tag.
        if (retrying([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0 && ::fstat(lock.get(), &held) == 0
            && held.st_nlink > 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            return std::unique_ptr<RunFiles>(new RunFiles(std::move(ownFolder), std::move(lock), run));
        }
    }
    errno = EEXIST;
    return nullptr;
}

// The name is unlinked while the flock is still held. m_lock closes only after the destructor
// body, when the members are destroyed.
RunFiles::~RunFiles()
{
    ::unlinkat(m_folder.get(), (m_run + std::string(LockSuffix)).c_str(), 0);
}

std::string RunFiles::temporaryName()
{
    return temporaryName(newTemporaryNumber());
}

// The post-increment is atomic, so threads that call at the same time get different numbers,
// starting from 0.
unsigned RunFiles::newTemporaryNumber()
{
    return m_next++;
}

std::string RunFiles::temporaryName(unsigned number) const
{
    // Example: run ".trel-1000-42-0badf00d" with number 3 gives ".trel-1000-42-0badf00d-3.tmp".
    return m_run + "-" + std::to_string(number) + std::string(TemporarySuffix);
}

UniqueFd RunFiles::makePrivateFolder(std::string& name, int parent)
{
    if (parent < 0) {
        parent = m_folder.get();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName();
        // If mkdirat fails with EEXIST, the loop takes the next number. After 100 collisions it
        // gives EEXIST.
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return UniqueFd();
        }
        UniqueFd folder(
            retrying([&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat st
        {
        };
        // A folder that is not owned by the effective uid, or that has any group or other bit,
        // ends with EPERM and is left in place. fchmod sets 0700 in full, including owner bits the
        // umask may have removed.
        if (folder && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0
            && ::fchmod(folder.get(), 0700) == 0) {
            return folder;
        }
        errno = EPERM;
        return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

bool isRunFileName(std::string_view name)
{
    return parseRunFileName(name).has_value();
}

// A run is dead if a non-blocking flock on its lock succeeds. A live run holds its flock, and
// flock conflicts even between two descriptors of one process, so this run's own lock is never
// taken.
size_t removeDeadRunFiles(int folder, bool wholeTree)
{
    std::vector<Entry> entries;
    if (!listNames(folder, entries)) {
        return 0;
    }
    // Locks of this user's runs that can be taken: those runs are over. They stay held until
    // their temporaries are gone, so no one else works on them meanwhile.
    std::map<std::string, UniqueFd> dead;
    for (const auto& entry : entries) {
        const auto parsed = parseRunFileName(entry.name);
        if (!parsed || !parsed->lock || parsed->uid != ::geteuid()) {
            continue;
        }
        UniqueFd lock(retrying(
            [&] { return ::openat(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
        struct stat st
        {
        };
        // Only a regular file owned by the effective uid counts. O_NONBLOCK keeps a FIFO planted
        // under a lock name from blocking the open.
        if (lock && ::fstat(lock.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && retrying([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) {
            dead.emplace(parsed->run, std::move(lock));
        }
    }
    if (dead.empty()) {
        return 0;
    }
    const size_t removed = removeTemporaries(folder, dead, wholeTree);
    // The locks are unlinked after the temporaries, even for runs whose temporaries could not all
    // be removed. The held flocks are released only when `dead` goes out of scope.
    for (const auto& [run, lock] : dead) {
        ::unlinkat(folder, (run + std::string(LockSuffix)).c_str(), 0);
    }
    return removed;
}

size_t removeDeadRunFiles(const std::string& path, bool wholeTree)
{
    // open follows a link. A missing folder gives an invalid descriptor and returns 0.
    const UniqueFd folder(retrying([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return folder ? removeDeadRunFiles(folder.get(), wholeTree) : 0;
}

bool removeTreeBeneath(int folder, const std::string& name)
{
    struct stat st
    {
    };
    // A name that is already gone counts as removed.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (S_ISDIR(st.st_mode)) {
        const UniqueFd below(
            retrying([&] { return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        std::vector<Entry> entries;
        if (!below || !listNames(below.get(), entries)) {
            return false;
        }
        for (const auto& entry : entries) {
            // Each entry's result is ignored. Whatever stays makes the final rmdir fail with
            // ENOTEMPTY, which returns false.
            removeTreeBeneath(below.get(), entry.name);
        }
        return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    // A link lands here and is unlinked itself, never its target.
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool removeEmptyFolderBeneath(int folder, const std::string& name)
{
    // Nothing inside is removed, so a folder that is not empty fails with ENOTEMPTY.
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace trel::platform
