/*
 * Judges paths as OpenSSH's StrictModes does. A path is split into a queue of names and walked
 * from "/", with each entry tested for a trusted owner and for write bits held by others. A link's
 * target names are pushed onto the front of the queue, so the walk goes on through them. A whole
 * tree is judged by listing each folder, judging every entry, and recursing into subfolders, while
 * links found there are walked as paths of their own. The first failure is returned with its path
 * and reason, and std::nullopt means every component passed.
 */
#include "platform/StrictModes.h"

#include "platform/PathText.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

constexpr int maxLinks = 40; // as the kernel's own limit on links in one lookup
constexpr int maxDepth = 256; // below a folder, deeper than any real installation

// Empty parts are dropped, so "//a/b/" gives {"a", "b"}. Any leading slash is lost, and callers
// check it on the original text.
std::deque<std::string> componentsOf(const std::string& path)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// Avoids a doubled slash when the folder is the root: ("/", "x") gives "/x".
std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool trustedOwner(const struct stat& st, const TrustRule& rule)
{
    return std::find(rule.owners.begin(), rule.owners.end(), static_cast<unsigned>(st.st_uid)) != rule.owners.end();
}

bool writableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

UntrustedPath untrusted(const std::string& path, UntrustedReason reason, int error = 0)
{
    return UntrustedPath {path, reason, error};
}

// One entry that is no link: trusted owner, and no write bit for anyone else.
std::optional<UntrustedPath> judgeEntry(const std::string& path, const struct stat& st, const TrustRule& rule)
{
    if (!trustedOwner(st, rule)) {
        return untrusted(path, UntrustedReason::ForeignOwner);
    }
    if (writableByOthers(st)) {
        return untrusted(path, UntrustedReason::WritableByOthers);
    }
    return std::nullopt;
}

std::optional<UntrustedPath>
judgeTree(const std::string& folder, const std::vector<std::string>& skipped, const TrustRule& rule, int depth)
{
    // Stops a tree nested deeper than maxDepth, reporting it as ELOOP rather than recursing on.
    if (depth > maxDepth) {
        return untrusted(folder, UntrustedReason::Unexaminable, ELOOP);
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return untrusted(folder, UntrustedReason::Unexaminable, errno);
    }
    // Names are gathered first and the directory is closed before any entry is judged, so the
    // recursion below never holds open one directory stream per level.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = joined(folder, name);
        // A skipped path is matched as exact text, so the caller must spell it as this function
        // joins it.
        if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
            continue;
        }
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                continue; // gone since the listing
            }
            return untrusted(path, UntrustedReason::Unexaminable, errno);
        }
        // A link is judged as a whole path, including its owner and wherever it leads. Any other
        // entry is judged by its own owner and mode, and only a folder that passes is descended
        // into.
        std::optional<UntrustedPath> problem
            = S_ISLNK(st.st_mode) ? firstUntrustedComponent(path, rule) : judgeEntry(path, st, rule);
        if (!problem && S_ISDIR(st.st_mode)) {
            problem = judgeTree(path, skipped, rule, depth + 1);
        }
        if (problem) {
            return problem;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<UntrustedPath> firstUntrustedComponent(const std::string& path, const TrustRule& rule)
{
    std::deque<std::string> pending = componentsOf(path);
    // A relative path gets the working folder's names put in front. With working folder "/home/u"
    // and path "x/y", the queue becomes {home, u, x, y}.
    if (path.empty() || path.front() != '/') {
        std::string cwd(4096, '\0');
        if (!::getcwd(cwd.data(), cwd.size())) {
            return untrusted(path, UntrustedReason::Unexaminable, errno);
        }
        // getcwd ends the text with a NUL inside the 4096-byte buffer; cutting there leaves just
        // the path.
        cwd.resize(cwd.find('\0'));
        const auto base = componentsOf(cwd);
        pending.insert(pending.begin(), base.begin(), base.end());
    }

    struct stat st
    {
    };
    // The root is judged by itself first, since the loop only judges the entries below current.
    if (::lstat("/", &st) != 0) {
        return untrusted("/", UntrustedReason::Unexaminable, errno);
    }
    if (auto problem = judgeEntry("/", st, rule)) {
        return problem;
    }

    std::string current = "/";
    // Set only after a sticky folder that others may write; it lets a missing next entry be
    // reported as Preemptable.
    bool belowSharedFolder = false; // the folder just passed is sticky and writable by others
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") {
            continue;
        }
        // ".." moves current up by text. Because links have already been expanded into the queue,
        // current is the real folder reached so far.
        if (name == "..") {
            current = parentOf(current);
            belowSharedFolder = false;
            continue;
        }
        const std::string next = joined(current, name);
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENAMETOOLONG) {
                // ENAMETOOLONG counts as passing rather than as a failure, because such a path
                // cannot be created or opened.
                return std::nullopt; // can never exist; using it fails by itself
            }
            if (errno != ENOENT && errno != ENOTDIR) {
                return untrusted(next, UntrustedReason::Unexaminable, errno);
            }
            // With "/tmp" sticky and open to all, a missing "/tmp/x" is Preemptable: someone else
            // could create it first.
            if (belowSharedFolder) {
                return untrusted(next, UntrustedReason::Preemptable);
            }
            return std::nullopt;
        }
        belowSharedFolder = false;
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing; its owner could point it anywhere.
            if (!trustedOwner(st, rule)) {
                return untrusted(next, UntrustedReason::ForeignOwner);
            }
            // Counts every link followed along the whole walk, so links that point at each other
            // stop after maxLinks with ELOOP.
            if (++links > maxLinks) {
                return untrusted(next, UntrustedReason::Unexaminable, ELOOP);
            }
            std::string target(4096, '\0');
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            // A target that fills the whole buffer may have been cut short, so it is refused
            // instead of being walked in part.
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                return untrusted(next, UntrustedReason::Unexaminable, length < 0 ? errno : ENAMETOOLONG);
            }
            target.resize(static_cast<std::size_t>(length));
            const auto parts = componentsOf(target);
            // The target's names go in front of what was left. A relative target is therefore
            // walked from current, the folder that holds the link, and an absolute target restarts
            // the walk at "/".
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (!target.empty() && target.front() == '/') {
                current = "/";
            }
            continue;
        }
        const bool end = pending.empty();
        // Only the final entry that is not a link escapes the checks. Links on the way and every
        // folder leading to it are still judged.
        if (end && rule.endExempt) {
            return std::nullopt;
        }
        if (!trustedOwner(st, rule)) {
            return untrusted(next, UntrustedReason::ForeignOwner);
        }
        if (writableByOthers(st)) {
            // Write access for others passes only on a sticky folder that is not the last
            // component. The next entry must then exist and pass on its own, or it is reported as
            // Preemptable.
            if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0 || end) {
                return untrusted(next, UntrustedReason::WritableByOthers);
            }
            belowSharedFolder = true;
        }
        current = next;
    }
    return std::nullopt;
}

std::optional<UntrustedPath>
firstUntrustedBelow(const std::string& folder, const std::vector<std::string>& skipped, const TrustRule& rule)
{
    std::string base = folder;
    // Trailing slashes are removed so that joined paths match the spelling used in `skipped`; "/"
    // alone is kept.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return judgeTree(base, skipped, rule, 0);
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace trel::platform
