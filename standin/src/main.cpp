// trelnode: the stand-in managed server. It accepts the manager's two command lines, serves the
// web front end and the management endpoint "/route.lua" on the web port, accepts connections on
// the business port, keeps its SQLite database open while it runs, and ends cleanly (exit 0) on
// SIGTERM or SIGINT.
//
// Installation root: the folder above the one holding this executable (found through
// /proc/self/exe), so the server finds its files however it is started; in an installation
// the manager launches it from bin/ with bin/ as working directory, which gives the same root.

#include "Arguments.h"
#include "ConfigStore.h"
#include "DbClients.h"
#include "Pages.h"
#include "RouteHandler.h"
#include "ServerDatabase.h"
#include "UploadedFiles.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace trelnode;

namespace {

fs::path installationRoot()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path().parent_path();
    }
    return exe.parent_path().parent_path();
}

fs::path serverDataFolder()
{
    const char* profile = std::getenv("ALLUSERSPROFILE");
    const fs::path base = profile && *profile ? fs::path(profile) : fs::path("/var/lib");
    return base / "trelgridserver";
}

void setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The business protocol is not part of the stand-in: connections are accepted and closed.
class BusinessListener
{
public:
    ~BusinessListener()
    {
        stop();
        if (m_listen >= 0) {
            ::close(m_listen);
        }
        if (m_wake >= 0) {
            ::close(m_wake);
        }
    }

    // Returns an empty text or the reason the port cannot be listened on.
    std::string bind(int port)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_wake < 0 || m_listen < 0) {
            return std::strerror(errno);
        }
        const int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
            return std::strerror(errno);
        }
        return {};
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
            m_thread.join();
        }
    }

private:
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    ::close(client);
                }
            }
        }
    }

    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;
};

int run(const Arguments& args)
{
    const fs::path root = installationRoot();
    if (!args.script.empty() && !fs::exists(fs::path(args.script))) {
        // The Lua scripts belong to the real server; the stand-in only notes a missing one.
        std::cerr << "trelnode: start script " << args.script << " not found (ignored)\n";
    }

    ConfigStore config((root / "app" / "lua" / "trelconfig.lua").string());
    if (std::string problem = config.load(); !problem.empty()) {
        std::cerr << "trelnode: configuration not read, starting from an empty one: " << problem << "\n";
    }

    const fs::path dataFolder = serverDataFolder();
    std::error_code ec;
    fs::create_directories(dataFolder, ec);
    if (ec) {
        std::cerr << "trelnode: cannot create the server data folder " << dataFolder.string() << ": " << ec.message()
                  << "\n";
        return 1;
    }
    std::optional<ServerDatabase> database;
    try {
        database.emplace((dataFolder / "treldb.sqlite3").string());
    } catch (const std::exception& e) {
        std::cerr << "trelnode: " << e.what() << "\n";
        return 1;
    }

    httplib::Server web;
    // One worker thread per connection in use; the worker count of the command line caps it.
    const size_t workers = static_cast<size_t>(std::clamp(args.webworkcount, 1, 8));
    web.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // The manager opens a new connection for every request; without keep-alive no idle
    // connection holds up the shutdown.
    web.set_keep_alive_max_count(1);
    web.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setCloseOnExec(sock);
    });
    web.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(frontPage(), "text/html; charset=utf-8");
    });
    web.Get("/admin.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(adminPage(), "text/html; charset=utf-8");
    });
    web.Post("/route.lua", [&config](const httplib::Request& req, httplib::Response& res) {
        res.set_content(handleRoute(req.body, config), "application/json; charset=utf-8");
    });
    // Uploaded files, read afresh for every request (a restore may have replaced them).
    const std::string uploads = (root / "app" / "html" / "file").string();
    web.Get(R"(/file/(.+))", [uploads](const httplib::Request& req, httplib::Response& res) {
        std::string content;
        const std::string relative = req.matches[1];
        if (!readUploadedFile(uploads, relative, content)) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(content), contentTypeOf(relative));
    });

    if (!web.bind_to_port("0.0.0.0", args.webport)) {
        std::cerr << "trelnode: cannot listen on web port " << args.webport << " (in use or not permitted)\n";
        return 1;
    }
    BusinessListener business;
    if (std::string problem = business.bind(args.port); !problem.empty()) {
        std::cerr << "trelnode: cannot listen on business port " << args.port << ": " << problem << "\n";
        return 1;
    }

    std::thread webThread([&web] { web.listen_after_bind(); });
    business.start();
    std::cerr << "trelnode: web port " << args.webport << ", business port " << args.port << ", root " << root.string()
              << "\n";

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) { }

    // A signal that comes right at start-up may precede the listening loop, which stop() would
    // then miss.
    for (int i = 0; i < 100 && !web.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    web.stop();
    webThread.join();
    business.stop();
    if (std::string problem = database->close(); !problem.empty()) {
        std::cerr << "trelnode: closing the database: " << problem << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    try {
        args = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ArgumentError& e) {
        std::cerr << "trelnode: " << e.what() << "\n" << Usage << "\n";
        return 2;
    }

    // For tests of a server that keeps failing: end at once with the given code.
    if (const char* code = std::getenv("TRELNODE_EXIT_CODE"); code && *code) {
        std::cerr << "trelnode: ending at once with code " << code << " (TRELNODE_EXIT_CODE)" << std::endl;
        return std::atoi(code);
    }

    // SIGTERM and SIGINT are taken by sigwait() in the main thread; every thread started later
    // inherits the blocked mask, so no handler runs in the middle of a request.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    initDatabaseClients();
    const int code = run(args);
    endDatabaseClients();
    return code;
}
