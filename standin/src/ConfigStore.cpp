#include "ConfigStore.h"

#include "platform/AtomicFile.h"
#include "platform/SafeFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trelnode {

ConfigStore::ConfigStore(std::string path)
    : m_path(std::move(path))
{
}

std::string ConfigStore::load()
{
    std::lock_guard lock(m_mutex);
    m_root = LuaValue::table();
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        return std::filesystem::exists(m_path) ? "cannot read " + m_path : std::string();
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        m_root = parseLuaConfig(text.str());
    } catch (const std::exception& e) {
        return m_path + ": " + e.what();
    }
    return {};
}

void ConfigStore::update(const std::function<void(LuaValue&)>& change)
{
    std::lock_guard lock(m_mutex);
    LuaValue next = m_root;
    change(next);
    writeConfigFile(m_path, writeLuaConfig(next));
    m_root = std::move(next);
}

LuaValue ConfigStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_root;
}

void writeConfigFile(const std::string& path, const std::string& content)
{
    const std::filesystem::path target(path);
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
    }
    // The file holds the database password: the group may use it where the folder is shared by
    // the installation's group, nobody else may read it anywhere.
    const auto status = trel::platform::updateSharedFile(path, 0660, [&](const std::string&) { return content; });
    if (status != trel::platform::SharedFileStatus::Ok) {
        const int err = status == trel::platform::SharedFileStatus::NotRegular ? EINVAL : errno;
        throw std::runtime_error("无法写入" + path + "：" + std::strerror(err));
    }
    // A file left readable by others (by an older server) is closed to them now.
    const trel::platform::UniqueFd written(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    trel::platform::FileFacts facts;
    if (written && trel::platform::factsOf(written.get(), facts) && (facts.mode & 07) != 0
        && facts.owner == ::geteuid()) {
        trel::platform::setMode(written.get(), facts.mode & ~07u);
    }
}

} // namespace trelnode
