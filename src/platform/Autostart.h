#pragma once

#include <string>

namespace trel::platform {

inline constexpr const char* AutostartEntryName = "trelgridmanage";

// The logon start entry: <folder>/trelgridmanage.desktop.
std::string autostartEntryPath(const std::string& folder);
bool autostartEntryExists(const std::string& folder);
// Writes the entry (atomically); false when the folder refuses it, or when the path cannot be
// written in Exec= at all (control characters such as a line break, or text that is not UTF-8).
bool writeAutostartEntry(const std::string& folder, const std::string& executablePath);
bool removeAutostartEntry(const std::string& folder);

// The text of the entry for an executable (Exec= quoted by the Desktop Entry rules when needed).
std::string autostartEntryText(const std::string& executablePath);

} // namespace trel::platform
