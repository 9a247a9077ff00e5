#pragma once

#include "LuaConfig.h"

#include <functional>
#include <mutex>
#include <string>

namespace trelnode {

// The server's configuration file, kept in memory and rewritten whole after every change (see
// writeConfigFile). Thread-safe.
class ConfigStore
{
public:
    explicit ConfigStore(std::string path);

    // Reads the file. Returns an empty text when it was read (or is absent), else the reason it
    // could not be used; the store then starts from an empty table.
    std::string load();

    // Applies `change` to a copy of the table and writes it; the table in memory changes only
    // when the write succeeded. Throws std::runtime_error with the reason on failure.
    void update(const std::function<void(LuaValue&)>& change);

    LuaValue snapshot() const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    mutable std::mutex m_mutex;
    LuaValue m_root = LuaValue::table();
};

// Replaces the configuration file at `path` with `content` under the lock the manager's settings
// writes also take: through a temporary file in the same folder, renamed over it, or rewritten in
// place when only the file, not its folder, may be written (a shared installation keeps its code
// folders closed). A new file is 0660 in a folder shared by a group (setgid, group-writable) and
// 0600 anywhere else; an existing one keeps its mode, less any bit for others. Throws
// std::runtime_error with the reason on failure.
void writeConfigFile(const std::string& path, const std::string& content);

} // namespace trelnode
