/*
 * Starts a copy of the built trelnode as a child through posix_spawn, watches it and reaps it,
 * alongside free helpers the tests use around it. The constructor sets ALLUSERSPROFILE in this
 * process's own environment and passes that environment to the child. The child reads stdin from
 * /dev/null and appends stdout and stderr to the log file. waitUntilServing polls the web port,
 * exited polls waitpid, and stop or the destructor kills and reaps the child. An m_pid of 0 means
 * nothing is left to reap, so these calls can repeat after the child has ended.
 */
#include "StandinProcess.h"

#include "DbTestConfig.h"
#include "TestSupport.h"

#include <libpq-fe.h>
#include <mysql.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace trel::test {

// Binds to port 0 so the kernel picks an unused loopback port, reads it back and closes the
// socket. The port is only free at that moment, and another process can take it before the caller
// binds it.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

bool canConnect(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

void StandinProcess::install(const std::string& binFolder)
{
    std::filesystem::create_directories(binFolder);
    std::filesystem::copy_file(binDir() + "/trelnode", binFolder + "/trelnode");
}

StandinProcess::StandinProcess(const std::string& binFolder,
                               const std::string& profile,
                               const std::string& logFile,
                               std::vector<std::string> args)
    : m_log(logFile)
{
    ::setenv("ALLUSERSPROFILE", profile.c_str(), 1);
    // The program path becomes argv[0]. The pointers in argv refer to the strings in args, so args
    // has to outlive the posix_spawn call.
    args.insert(args.begin(), binFolder + "/trelnode");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, binFolder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Copies descriptor 1 onto 2 after the log has been opened on 1, so both streams append to the
    // same file; this works only because the actions run in this order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns an errno value rather than -1, which is why strerror(rc) is used below.
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = 0;
        throw std::runtime_error(std::string("cannot start trelnode: ") + std::strerror(rc));
    }
}

StandinProcess::~StandinProcess()
{
    // Kills and reaps a child that is still running at the end of the scope. Once exited() or
    // stop() has reaped it, m_pid is 0 and no signal is sent.
    stop(SIGKILL);
}

void StandinProcess::stop(int signal)
{
    if (m_pid > 0) {
        ::kill(m_pid, signal);
        ::waitpid(m_pid, &m_status, 0);
        m_pid = 0;
    }
}

bool StandinProcess::waitUntilServing(int webport)
{
    // 300 tries spaced 50 ms apart give the server about 15 s, plus the time of each connect
    // attempt, to open its web port.
    for (int i = 0; i < 300; ++i) {
        if (canConnect(webport)) {
            return true;
        }
        // A zero limit makes exited() check once without waiting, so a server that crashed on
        // start ends the wait at once.
        if (exited(std::chrono::milliseconds(0))) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool StandinProcess::exited(std::chrono::milliseconds limit)
{
    if (m_pid <= 0) {
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs. Only a return equal to m_pid
        // means the child was reaped, and its raw status is then kept for exitStatus().
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            m_pid = 0;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string StandinProcess::log() const
{
    return readFile(m_log);
}

std::string luaField(const trelnode::LuaValue& table, const std::string& path)
{
    const trelnode::LuaValue* v = &table;
    size_t start = 0;
    while (v) {
        // Each loop looks up one segment. For "a.b", the first pass finds the dot at 1 and looks
        // up "a". The second pass gets npos, and npos - 2 is so large that substr takes the rest,
        // "b". A missing segment leaves v null and ends the loop.
        const size_t dot = path.find('.', start);
        v = v->find(path.substr(start, dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return v ? v->text : "(absent)";
}

void dropDatabase(const std::string& type, const std::string& name)
{
    if (type == "psql") {
        // Connects to the postgres database, because PostgreSQL cannot drop the database a session
        // is connected to.
        const std::string info = "host=" + std::string(db::Host) + " port=" + std::to_string(db::PostgresPort)
            + " user=" + db::User + " password=" + db::Password + " dbname=postgres connect_timeout=5";
        PGconn* conn = PQconnectdb(info.c_str());
        PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS \"" + name + "\"").c_str()));
        PQfinish(conn);
        return;
    }
    MYSQL* my = mysql_init(nullptr);
    if (mysql_real_connect(my, db::Host, db::User, db::Password, nullptr, db::MariaDbPort, nullptr, 0)) {
        // Connects without a default database and quotes the name in backticks. The drop runs only
        // when the connection succeeded.
        mysql_query(my, ("DROP DATABASE IF EXISTS `" + name + "`").c_str());
    }
    mysql_close(my);
}

void MariaDbLibrary::SetUp()
{
    // Initialises the client library once, before any test calls mysql_init; TearDown releases it
    // after the last test.
    mysql_library_init(0, nullptr, nullptr);
}

void MariaDbLibrary::TearDown()
{
    mysql_library_end();
}

} // namespace trel::test
