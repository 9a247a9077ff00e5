#pragma once

#include <optional>
#include <string>
#include <vector>

// Whether a path can be changed by someone other than the owners a program trusts, judged as
// OpenSSH's StrictModes judges a key file: the path and every folder from "/" down to it.
namespace trel::platform {

// Why a path is not trusted.
enum class UntrustedReason {
    ForeignOwner, // owned by a user who is not trusted
    WritableByOthers, // group or others may write it
    Preemptable, // missing below a folder others may write (sticky): someone else could make it first
    Unexaminable, // the system would not tell (errno in `error`)
};

struct UntrustedPath
{
    std::string path; // the component that failed, with the links before it resolved
    UntrustedReason reason = UntrustedReason::ForeignOwner;
    int error = 0;
};

struct TrustRule
{
    std::vector<unsigned> owners {0}; // root by default
    // The file the path finally names may be owned and written by anyone (only the link and the
    // folders that lead to it are judged).
    bool endExempt = false;
};

// Walks `path` from "/" one component at a time. Each component must be owned by a trusted
// owner and writable by no one else. A folder that others may write but that is sticky (like
// /tmp) passes when the next component exists and is trusted itself. A symbolic link counts by
// its own owner; then its target is walked by the same rule. A missing component ends the walk:
// what does not exist yet can only be made in the folder before it, which has passed. A
// relative path is taken from the working folder.
std::optional<UntrustedPath> firstUntrustedComponent(const std::string& path, const TrustRule& rule = {});

// Every entry below `folder` (not the folder itself), at any depth, by the same rule; a link
// found there is walked as a path of its own. Entries whose paths are in `skipped` (spelt as
// `folder` + "/" + names) are left out with everything below them.
std::optional<UntrustedPath>
firstUntrustedBelow(const std::string& folder, const std::vector<std::string>& skipped, const TrustRule& rule = {});

// True when the effective user is root.
bool runningAsRoot();

} // namespace trel::platform
