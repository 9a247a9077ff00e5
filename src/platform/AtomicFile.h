#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trel::platform {

// Replaces the file at `path` with `content` so that a crash or a full disk never leaves a
// half-written file under that name: the bytes go to a temporary file in the same folder, are
// flushed, and the temporary is renamed over the target. An existing file keeps its permission
// bits (and, where allowed, its owner); a new file gets `newFileMode`.
//
// Returns false (nothing changed, errno set) when the write is refused. A file or folder whose
// permission bits grant write access to nobody counts as read-only even for root, as a read-only
// attribute would on other systems.
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode);

// mkdir -p: makes `folder` and every missing parent with `mode`. Returns an empty text when the
// folder exists afterwards, otherwise "<part>: <reason>" for the part that could not be made.
std::string makeFolders(const std::string& folder, unsigned mode);

// A file that several programs read and rewrite (the settings file). Links to it are followed
// and kept: the file they end at is the one read and replaced. A link is followed only when the
// link and every folder on the way to it and to its target belong to the user or root and no one
// else may write them; any other link is refused as NotRegular. Each read-modify-write holds an
// advisory lock, so cooperating writers never lose each other's changes, and reads wait for a
// rewrite in progress. Anything but a regular file (a FIFO, a device, a folder) is refused
// without being opened for reading, so nothing blocks on it.
enum class SharedFileStatus {
    Ok,
    Missing, // no file (reads start from nothing; an update creates it)
    NotRegular,
    Failed, // errno tells why
};

SharedFileStatus readSharedFile(const std::string& path, std::string& content);

// Reads the file (empty when missing), passes its content to `edit` and writes what `edit`
// returns, all under the lock. The new content goes through a temporary file beside the real
// file when that folder takes one; when it does not (a writable file in a folder the user
// cannot write), the file is rewritten in place and synced. A new file gets `sharedFileMode` in
// a shared folder and 0600 anywhere else (newFileModeIn), set explicitly.
// On failure the file is as it was, except that an in-place rewrite that fails part way can
// leave it partly written.
SharedFileStatus updateSharedFile(const std::string& path,
                                  unsigned sharedFileMode,
                                  const std::function<std::string(const std::string& current)>& edit);

} // namespace trel::platform
