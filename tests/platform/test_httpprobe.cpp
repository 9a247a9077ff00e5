// The server check: any HTTP status line in time is an answer; nothing else is.
#include "platform/Network.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A loopback listener that answers its first connection with `reply` (none: closes it at once).
class OneReply
{
public:
    explicit OneReply(std::optional<std::string> reply)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, reply] {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            char request[512];
            (void)::recv(client, request, sizeof request, 0);
            if (reply) {
                (void)::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
            ::close(client);
        });
    }
    ~OneReply()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace

TEST(HttpAnswers, StatusLineInTimeOnly)
{
    const struct
    {
        const char* name;
        std::optional<std::string> reply;
        bool answered;
    } cases[] = {
        {"200", std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), true},
        {"404 is an answer too", std::string("HTTP/1.0 404 Not Found\r\n\r\n"), true},
        {"not HTTP", std::string("SSH-2.0-OpenSSH_9.2\r\n"), false},
        {"too short to be a status line", std::string("HTTP/1.1"), false},
        {"closed without a word", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneReply server(c.reply);
        EXPECT_EQ(trel::platform::httpAnswers(server.port(), 2000), c.answered);
    }
    // Connected, but nothing ever comes back (a frozen server): false once the time is up.
    trel::test::SilentListener silent;
    EXPECT_FALSE(trel::platform::httpAnswers(silent.port(), 300));
    // Nobody listens: refused at once.
    int freePort = 0;
    {
        OneReply once(std::nullopt);
        freePort = once.port();
    }
    EXPECT_FALSE(trel::platform::httpAnswers(freePort, 2000));
}
