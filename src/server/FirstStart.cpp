#include "server/FirstStart.h"

#include "platform/Network.h"
#include "platform/SafeFs.h"

#include <filesystem>
#include <random>

namespace trel::server {

namespace fs = std::filesystem;

namespace {

bool copyAll(int from, int to)
{
    char buffer[64 * 1024];
    for (;;) {
        size_t got = 0;
        if (!platform::readSome(from, buffer, sizeof buffer, got)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!platform::writeAll(to, buffer, got)) {
            return false;
        }
    }
}

// Copies `from` to `to` unless `to` exists, without ever replacing or half-writing `to`: the
// bytes go to a temporary file beside it, which is then hard-linked under the real name (a link
// never replaces an existing file). The copy can hold the database password, so its mode is set
// before a byte is written: 0660 in a folder the installation's group shares, 0600 elsewhere.
void copyIfMissing(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    if (fs::exists(to, error) || error) {
        return;
    }
    const platform::UniqueFd source = platform::openForReading(from.string());
    platform::FileFacts facts;
    if (!source || !platform::factsOf(source.get(), facts) || facts.kind != platform::FileKind::Regular) {
        return;
    }
    std::random_device random;
    const fs::path temporary = to.parent_path() / (to.filename().string() + ".part" + std::to_string(random()));
    {
        const platform::UniqueFd copy = platform::createNewFile(temporary.string(), 0600);
        if (!copy) {
            return;
        }
        const unsigned mode = platform::newFileModeInPath(to.parent_path().string(), 0660);
        if (!platform::setMode(copy.get(), mode) || !copyAll(source.get(), copy.get())
            || !platform::syncFile(copy.get())) {
            fs::remove(temporary, error);
            return;
        }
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
