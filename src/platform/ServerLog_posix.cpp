#include "platform/ServerLog.h"

#include "platform/AtomicFile.h"
#include "platform/Executable.h"
#include "platform/PathText.h"
#include "platform/SafeFs.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel::platform {

namespace {

constexpr std::size_t pipeCapacity = 1u << 20; // room for a burst while the reader writes

} // namespace

RotatingFile::RotatingFile(std::string path, std::size_t cap)
    : m_path(std::move(path))
    , m_cap(cap)
{
    const auto slash = m_path.rfind('/');
    m_name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

RotatingFile::~RotatingFile()
{
    for (const int fd : {m_fd, m_folderFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The log's folder is made and opened below the base it was given (the state or log folder the
// user's places name, followed as it stands), but the folder itself and the file are never
// followed when they are links: a link planted there would make the manager, perhaps root,
// write wherever it points.
std::string RotatingFile::openFolderLocked()
{
    const auto slash = m_path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        // The file's folder is the working folder or "/": nothing to make.
        const char* folder = slash == 0 ? "/" : ".";
        m_folderFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return m_folderFd >= 0 ? std::string() : std::string(folder) + "：" + systemErrorText(errno);
    }
    const std::string folder = m_path.substr(0, slash);
    const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
    const auto baseEnd = folder.rfind('/');
    const std::string base = parentOf(folder);
    if (std::string problem = base == "." ? std::string() : makeFolders(base, mode); !problem.empty()) {
        return problem;
    }
    const UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd) {
        return base + "：" + systemErrorText(errno);
    }
    const std::string leaf = baseEnd == std::string::npos ? folder : folder.substr(baseEnd + 1);
    if (::mkdirat(baseFd.get(), leaf.c_str(), mode) != 0 && errno != EEXIST) {
        return folder + "：" + systemErrorText(errno);
    }
    m_folderFd = ::openat(baseFd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return m_folderFd >= 0 ? std::string() : folder + "：" + systemErrorText(errno);
}

// Opens the log file for appending, never through a link and never blocking on a FIFO. A new
// file gets its mode explicitly: 0600, or 0660 in a folder the installation's group shares.
int RotatingFile::openFileLocked(bool truncate)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(m_folderFd, m_name.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        if (::fchmod(fd, newFileModeIn(m_folderFd, 0660)) != 0) {
            const int failure = errno;
            ::close(fd);
            errno = failure;
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    fd = ::openat(m_folderFd, m_name.c_str(), flags | (truncate ? O_TRUNC : 0));
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string RotatingFile::open()
{
    std::lock_guard lock(m_mutex);
    if (std::string problem = openFolderLocked(); !problem.empty()) {
        return problem;
    }
    m_fd = openFileLocked(false);
    if (m_fd < 0) {
        return m_path + "：" + systemErrorText(errno);
    }
    struct stat info = {};
    m_size = ::fstat(m_fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    if (m_size > m_cap) {
        rotateLocked();
    }
    return m_fd >= 0 ? std::string() : m_lastError;
}

void RotatingFile::rotateLocked()
{
    ::close(m_fd);
    const std::string older = m_name + ".1";
    if (::renameat(m_folderFd, m_name.c_str(), m_folderFd, older.c_str()) != 0) {
        m_lastError = m_path + "：" + systemErrorText(errno);
    }
    m_fd = openFileLocked(true);
    if (m_fd < 0) {
        m_lastError = m_path + "：" + systemErrorText(errno);
    }
    m_size = 0;
}

void RotatingFile::append(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) {
        return;
    }
    if (bytes.size() > m_cap) {
        bytes.remove_prefix(bytes.size() - m_cap);
    }
    if (m_size + bytes.size() > m_cap) {
        rotateLocked();
        if (m_fd < 0) {
            return;
        }
    }
    if (writeAll(m_fd, bytes.data(), bytes.size())) {
        m_size += bytes.size();
    } else {
        m_lastError = m_path + "：" + systemErrorText(errno);
    }
}

std::string RotatingFile::lastError() const
{
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

OutputPump::OutputPump(std::function<void(std::string_view)> sink)
    : m_sink(std::move(sink))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        m_error = systemErrorText(errno);
        return;
    }
    m_read = ends[0];
    m_write = ends[1];
    ::fcntl(m_read, F_SETFL, O_NONBLOCK);
    ::fcntl(m_read, F_SETPIPE_SZ, static_cast<int>(pipeCapacity)); // a smaller pipe still works
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) {
        // Without its reader a full pipe would stall the server: hand out no pipe at all.
        m_error = systemErrorText(errno);
        ::close(m_write);
        m_write = -1;
        return;
    }
    m_reader = std::thread([this] { readerLoop(); });
}

OutputPump::~OutputPump()
{
    if (m_reader.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wake, &one, sizeof one);
        m_reader.join();
    }
    for (const int fd : {m_read, m_write, m_wake}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void OutputPump::readerLoop()
{
    for (;;) {
        pollfd watched[2] = {{m_read, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_error = systemErrorText(errno);
            return;
        }
        std::lock_guard lock(m_mutex);
        drainLocked();
        if (watched[1].revents != 0) {
            return;
        }
    }
}

void OutputPump::drainLocked()
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(m_read, buffer, sizeof buffer);
        if (got > 0) {
            m_sink(std::string_view(buffer, static_cast<std::size_t>(got)));
            m_copied += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return; // empty (EAGAIN); the write end is ours, so never end of file
        }
    }
}

void OutputPump::drain()
{
    if (m_read < 0) {
        return;
    }
    std::lock_guard lock(m_mutex);
    drainLocked();
}

ServerLog::ServerLog(const std::string& path, std::size_t cap)
    : m_file(path, cap)
    , m_openError(m_file.open())
    , m_pump([this](std::string_view bytes) { m_file.append(bytes); })
{
    if (m_openError.empty() && !m_pump.error().empty()) {
        m_openError = m_pump.error();
    }
}

void ServerLog::event(const std::string& line)
{
    m_pump.drain();
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    m_file.append(std::string(stamp) + " [trelgridmanage] " + line + "\n");
}

} // namespace trel::platform
