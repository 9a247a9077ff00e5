#include "platform/Autostart.h"

#include "platform/AtomicFile.h"

#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

// Whether a path can stand in Exec=: a string value holds no control characters (a line break
// cannot be carried at all) and the file is UTF-8 throughout.
bool expressibleInExec(std::string_view path)
{
    size_t i = 0;
    while (i < path.size()) {
        const auto lead = static_cast<unsigned char>(path[i]);
        if (lead < 0x20 || lead == 0x7F) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
        size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > path.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(path[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// The Exec= value for one program path without arguments. First the command-line quoting: a
// path with a reserved character becomes one double-quoted argument in which ", `, $ and \ are
// escaped with a backslash; a literal % is written %% everywhere, so it is never read as a field
// code. Then the string-value escaping of the key file (a backslash doubled). Built with append
// only: GCC 12 reports a false -Wrestrict for some std::string assignments at -O3.
std::string quoteExec(const std::string& path)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = path.find_first_of(reserved) != std::string::npos;
    std::string exec;
    exec.reserve(path.size() * 2 + 2);
    if (quote) {
        exec.push_back('"');
    }
    for (const char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            exec.push_back('\\');
        }
        exec.push_back(c);
        if (c == '%') {
            exec.push_back('%');
        }
    }
    if (quote) {
        exec.push_back('"');
    }
    std::string escaped;
    escaped.reserve(exec.size() * 2);
    for (const char c : exec) {
        escaped.push_back(c);
        if (c == '\\') {
            escaped.push_back('\\');
        }
    }
    return escaped;
}

} // namespace

std::string autostartEntryPath(const std::string& folder)
{
    return folder + "/" + AutostartEntryName + ".desktop";
}

bool autostartEntryExists(const std::string& folder)
{
    struct stat st
    {
    };
    return ::lstat(autostartEntryPath(folder).c_str(), &st) == 0;
}

std::string autostartEntryText(const std::string& executablePath)
{
    std::string text = "[Desktop Entry]\nType=Application\nName=岚拓网格服务器\nExec=";
    text.append(quoteExec(executablePath));
    text.append("\nIcon=");
    text.append(AutostartIconName);
    text.append("\nX-GNOME-Autostart-enabled=true\n");
    return text;
}

bool writeAutostartEntry(const std::string& folder, const std::string& executablePath)
{
    if (!expressibleInExec(executablePath)) {
        errno = EINVAL;
        return false;
    }
    // Folders it makes are 0700, as the XDG rules ask of the folders they name.
    return makeFolders(folder, 0700).empty()
        && writeFileAtomically(autostartEntryPath(folder), autostartEntryText(executablePath), 0644);
}

bool removeAutostartEntry(const std::string& folder)
{
    return ::unlink(autostartEntryPath(folder).c_str()) == 0;
}

} // namespace trel::platform
