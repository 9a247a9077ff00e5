#include "platform/Autostart.h"

#include "platform/AtomicFile.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {
namespace {

// Exec= argument quoting, then the string-value escaping of the key file format.
std::string quoteExec(const std::string& path)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string exec = path;
    if (path.find_first_of(reserved) != std::string::npos) {
        exec = "\"";
        for (const char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                exec.push_back('\\');
            }
            exec.push_back(c);
        }
        exec.push_back('"');
    }
    std::string escaped;
    for (const char c : exec) {
        if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped.push_back(c);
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
    return "[Desktop Entry]\nType=Application\nName=岚拓网格服务器\nExec=" + quoteExec(executablePath) + "\n";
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
