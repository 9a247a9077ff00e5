/*
 * Test helpers for temporary folders, a listener that never answers, simple file reads and writes,
 * the folder of the built programs, and polling with a deadline. TempDir creates its folder with
 * mkdtemp and, on destruction, deletes it with everything inside. SilentListener holds a
 * nonblocking loopback listener; its waiting connections are counted and closed only when
 * connections() is called.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace trel::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "trel-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string serves as the buffer and
    // afterwards holds the created name.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // Every filesystem call here takes this error_code, so the destructor does not throw even when
    // entries have already gone.
    std::error_code ignored;
    // Make read-only leftovers of a test removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator();
         it.increment(ignored)) {
        // Adds owner read, write and execute to each entry, so remove_all can enter and empty
        // folders that a test made read-only.
        std::filesystem::permissions(
            it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(
        m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

SilentListener::SilentListener(int port)
{
    // The socket is nonblocking, so accept4 in connections() fails at once when no connection is
    // waiting instead of blocking.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        throw std::runtime_error("no loopback listener on port " + std::to_string(port));
    }
    // Reads the port back from getsockname, so passing port 0 reports the port the kernel actually
    // chose.
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(m_fd);
}

int SilentListener::connections()
{
    int count = 0;
    for (;;) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The loop ends at the first failure, normally because the queue is empty; every client
        // accepted before that is closed and counted.
        if (client < 0) {
            return count;
        }
        ::close(client);
        ++count;
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file leaves the input stream failed, and the result is an empty string rather than
    // an exception.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::string binDir()
{
    const char* dir = std::getenv("TREL_BIN_DIR");
    return dir ? dir : "";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so it is tested at least once even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace trel::test
