#pragma once

#include <string>

namespace trel::platform {

// The folder that holds `path` ('/'-separated; trailing slashes ignored): "." when the path names
// no folder, "/" for an entry of the root folder.
inline std::string parentOf(const std::string& path)
{
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const auto slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace trel::platform
