#pragma once

#include "LuaConfig.h"

#include <functional>
#include <mutex>
#include <string>

namespace trelnode {

// The server's configuration file, kept in memory and rewritten whole (temporary file + rename)
// after every change, so the file never holds half a write. Thread-safe.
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

// Writes `content` to `path` through a temporary file in the same folder, flushed before the rename.
// Throws std::runtime_error with the reason on failure.
void writeFileAtomically(const std::string& path, const std::string& content);

} // namespace trelnode
