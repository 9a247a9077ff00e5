#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trel::platform {

// The log file's name inside the log folder the places give (UserPlaces::serverLogFolder).
inline constexpr const char* serverLogFileName = "trelnode.log";

// A size-capped file with one older generation: once the next write would take <path> over the
// cap, <path> becomes <path>.1 (replacing the one before) and a new <path> is begun. So at most
// two files of at most `cap` bytes each are ever on disk. Safe to use from several threads.
class RotatingFile
{
public:
    static constexpr std::size_t defaultCap = 5u * 1024 * 1024;

    explicit RotatingFile(std::string path, std::size_t cap = defaultCap);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Creates the folder (mode 0700, 0755 for root's system folder) and opens the file for
    // appending; neither the folder nor the file is followed when it is a symbolic link. A new
    // file is 0600 (0660 in a folder the group shares). An empty text when it worked, otherwise
    // what went wrong.
    std::string open();
    // Appends; a piece larger than the cap keeps only its last `cap` bytes. A failed write is
    // remembered (lastError) and the data dropped: a full disk must not stop the server.
    void append(std::string_view bytes);

    const std::string& path() const { return m_path; }
    std::string lastError() const;

private:
    void rotateLocked();
    std::string openFolderLocked();
    int openFileLocked(bool truncate);

    std::string m_path;
    std::string m_name; // the file's name in its folder
    std::size_t m_cap;
    mutable std::mutex m_mutex;
    int m_folderFd = -1; // the log's folder, held so that rotation stays in it
    int m_fd = -1;
    std::size_t m_size = 0;
    std::string m_lastError;
};

// A pipe for the standard output and error of launched programs, emptied by a reader thread of
// its own into `sink`, so that a program writing fast never waits on a full pipe for long and
// the user-interface thread never waits on the disk.
class OutputPump
{
public:
    explicit OutputPump(std::function<void(std::string_view)> sink);
    // Copies what is already in the pipe, then stops the reader.
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    // The descriptor to hand to a launched program (close-on-exec here); -1 when the pipe could
    // not be made, with the reason in error().
    int writeFd() const { return m_write; }
    const std::string& error() const { return m_error; }
    // Copies to the sink what the pipe holds now (before an event line, to keep the order).
    void drain();
    // Bytes copied to the sink so far.
    std::size_t copied() const { return m_copied; }

private:
    void readerLoop();
    void drainLocked();

    std::function<void(std::string_view)> m_sink;
    std::mutex m_mutex;
    int m_read = -1;
    int m_write = -1;
    int m_wake = -1;
    std::string m_error;
    std::atomic<std::size_t> m_copied {0};
    std::thread m_reader;
};

// The server log: the launched server's output and the manager's event lines (time-stamped) in
// one rotating file.
class ServerLog
{
public:
    explicit ServerLog(const std::string& path, std::size_t cap = RotatingFile::defaultCap);

    // What went wrong when the log cannot be written (empty when it can).
    const std::string& openError() const { return m_openError; }
    // Standard output and error for the server, -1 when there is no log (output then goes to /dev/null).
    int outputFd() const { return m_openError.empty() ? m_pump.writeFd() : -1; }
    // "<local time> <line>\n", after everything the server wrote before it.
    void event(const std::string& line);
    const std::string& path() const { return m_file.path(); }

private:
    RotatingFile m_file;
    std::string m_openError;
    OutputPump m_pump;
};

} // namespace trel::platform
