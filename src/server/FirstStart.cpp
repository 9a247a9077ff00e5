#include "server/FirstStart.h"

#include "platform/Network.h"

#include <filesystem>
#include <random>

namespace trel::server {

namespace fs = std::filesystem;

namespace {

// Copies `from` to `to` unless `to` exists, without ever replacing or half-writing `to`: the
// bytes go to a temporary file beside it, which is then hard-linked under the real name (a link
// never replaces an existing file).
void copyIfMissing(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    if (fs::exists(to, error) || error || !fs::is_regular_file(from, error)) {
        return;
    }
    std::random_device random;
    const fs::path temporary = to.parent_path() / (to.filename().string() + ".part" + std::to_string(random()));
    if (!fs::copy_file(from, temporary, fs::copy_options::none, error)) {
        fs::remove(temporary, error);
        return;
    }
    fs::create_hard_link(temporary, to, error);
    if (error && !fs::exists(to)) {
        // A file system without hard links: rename, still only while the name is free.
        error.clear();
        fs::rename(temporary, to, error);
    }
    fs::remove(temporary, error);
}

} // namespace

void PrepareServerFiles(const AppPaths& paths)
{
    const std::string root = paths.installRoot();
    copyIfMissing(root + "app/lua/trelconfig_default.lua", root + "app/lua/trelconfig.lua");

    std::error_code error;
    const fs::path dataFolder = root + "data";
    if (!fs::is_directory(dataFolder, error)) {
        fs::create_directories(dataFolder, error);
    }

    copyIfMissing(root + "bin/treldb.sqlite3", paths.installDatabaseFile());
}

std::string GetLocalIP()
{
    const auto addresses = platform::hostIPv4Addresses();
    if (addresses && !addresses->empty()) {
        return addresses->front();
    }
    return "localhost";
}

} // namespace trel::server
