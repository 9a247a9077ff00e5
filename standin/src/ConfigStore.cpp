#include "ConfigStore.h"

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
    writeFileAtomically(m_path, writeLuaConfig(next));
    m_root = std::move(next);
}

LuaValue ConfigStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_root;
}

void writeFileAtomically(const std::string& path, const std::string& content)
{
    const std::filesystem::path target(path);
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("无法写入" + path + "：" + std::strerror(errno));
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error("无法写入" + path + "：" + std::strerror(err));
    };
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp makes the file 0600; a configuration file is readable like any other.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("无法写入" + path + "：" + std::strerror(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("无法写入" + path + "：" + std::strerror(err));
    }
}

} // namespace trelnode
