/*
 * Serves files below an uploads folder by walking the relative path one name at a time from an
 * open directory descriptor, and maps a file name's extension to a content type. UniqueFd owns
 * each descriptor, so assigning a new folder closes the level before it.
 */
#include "UploadedFiles.h"

#include "platform/SafeFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace trelnode {

using trel::platform::UniqueFd;

bool readUploadedFile(const std::string& uploads, const std::string& relative, std::string& content)
{
    content.clear();
    UniqueFd folder(::open(uploads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return false;
    }
    // Trace for "a/b.txt": the first name is "a" with the slash at 1, folder a is opened, and
    // start becomes 2. The next name is "b.txt" with no slash, so the file is opened. "a//b" or a
    // trailing "/" gives an empty name and fails.
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            // O_NOFOLLOW refuses a link as the final name. O_NONBLOCK keeps the open from waiting
            // on a FIFO, which the kind check then rejects.
            UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            trel::platform::FileFacts facts;
            if (!file || !trel::platform::factsOf(file.get(), facts)
                || facts.kind != trel::platform::FileKind::Regular) {
                return false;
            }
            // The buffer is sized from the file's reported size, and readAt's count shrinks it if
            // the file turned out shorter. Bytes added after the size was taken are not read.
            content.resize(facts.size);
            size_t got = 0;
            if (!trel::platform::readAt(file.get(), 0, content.data(), content.size(), got)) {
                return false;
            }
            content.resize(got);
            return true;
        }
        folder = trel::platform::openFolderBeneath(folder.get(), name, false);
        if (!folder) {
            return false;
        }
        start = slash + 1;
    }
}

std::string contentTypeOf(const std::string& name)
{
    static const std::array<std::pair<const char*, const char*>, 9> types {{
        {"txt", "text/plain; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"gif", "image/gif"},
    }};
    // Searching for '/' as well as '.' stops a dot in a folder name from counting. "v1.2/readme"
    // finds '/' and gets the octet-stream type, while "A.PNG" lowercases to "png" and gets
    // image/png.
    const size_t dot = name.find_last_of("./");
    if (dot == std::string::npos || name[dot] != '.') {
        return "application/octet-stream";
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    for (const auto& [known, type] : types) {
        if (extension == known) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace trelnode
