#include "platform/Autostart.h"

#include "platform/AtomicFile.h"

#include <cerrno>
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

// mkdir -p with mode 0700 for what it makes.
bool makeFolders(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    struct stat st
    {
    };
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    return makeFolders(folder)
        && writeFileAtomically(autostartEntryPath(folder), autostartEntryText(executablePath), 0644);
}

bool removeAutostartEntry(const std::string& folder)
{
    return ::unlink(autostartEntryPath(folder).c_str()) == 0;
}

} // namespace trel::platform
