#pragma once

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

// Reads a whole file; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& content);

} // namespace trel::platform
