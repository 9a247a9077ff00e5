#include "platform/Autostart.h"

#include "platform/AtomicFile.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

// Exec= argument quoting, then the string-value escaping of the key file format. Built with
// append only: GCC 12 reports a false -Wrestrict for some std::string assignments at -O3.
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
    return writeFileAtomically(autostartEntryPath(folder), autostartEntryText(executablePath), 0644);
}

bool removeAutostartEntry(const std::string& folder)
{
    return ::unlink(autostartEntryPath(folder).c_str()) == 0;
}

} // namespace trel::platform
