#pragma once

#include <string>

namespace trel::platform {

inline constexpr const char* AutostartEntryName = "trelgridmanage";
// The manager's icon in the icon theme (installed by the package).
inline constexpr const char* AutostartIconName = "trelgridmanage";

// The logon start entry: <folder>/trelgridmanage.desktop.
std::string autostartEntryPath(const std::string& folder);
bool autostartEntryExists(const std::string& folder);
// Writes the entry (atomically), first making the folder and any missing parent (mode 0700, as the
// XDG rules ask of the folders they name); false when a folder or the entry cannot be written, or
// when the path cannot be written in Exec= at all (control characters such as a line break, or
// text that is not UTF-8).
bool writeAutostartEntry(const std::string& folder, const std::string& executablePath);
bool removeAutostartEntry(const std::string& folder);

// The text of the entry for an executable (Exec= quoted by the Desktop Entry rules when needed).
std::string autostartEntryText(const std::string& executablePath);

} // namespace trel::platform
