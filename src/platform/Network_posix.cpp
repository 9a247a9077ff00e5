/*
 * Probes the network from this machine: it lists the IPv4 addresses its host name resolves to,
 * checks whether a TCP port accepts connections, and checks whether a local HTTP server answers.
 * Both probes use non-blocking sockets connected through connectWithin, which waits on poll for
 * writability and then reads SO_ERROR for the outcome. httpAnswers fixes one deadline before
 * connecting, so time spent connecting is taken from the time left to send the request and read
 * the reply.
 */
#include "platform/Network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trel::platform {

namespace {

// Connects the non-blocking socket `fd`, waiting at most `timeoutMs`.
bool connectWithin(int fd, const sockaddr* address, socklen_t addressLength, int timeoutMs)
{
    // A non-blocking connect can still finish at once, as it may on loopback.
    if (::connect(fd, address, addressLength) == 0) {
        return true;
    }
    // Any other error, such as ECONNREFUSED, is a failure right away.
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd waiter {fd, POLLOUT, 0};
    // A timeout (0) or a poll failure (-1, EINTR included) counts as not connected.
    if (::poll(&waiter, 1, timeoutMs) != 1) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt is over; SO_ERROR tells whether it succeeded.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Truncates to whole milliseconds and clamps at 0, so 0.7 ms left gives 0 and the caller treats
// the deadline as passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// "HTTP/1.1 200" and the like: the start of a status line.
bool isStatusLine(const std::string& text)
{
    // Exact layout "HTTP/d.d ddd": "HTTP/1.0 404" passes, while "HTTP/2 200" fails because index 6
    // is a blank.
    return text.size() >= 12 && text.compare(0, 5, "HTTP/") == 0 && std::isdigit((unsigned char)text[5])
        && text[6] == '.' && std::isdigit((unsigned char)text[7]) && text[8] == ' '
        && std::isdigit((unsigned char)text[9]) && std::isdigit((unsigned char)text[10])
        && std::isdigit((unsigned char)text[11]);
}

} // namespace

std::optional<std::vector<std::string>> hostIPv4Addresses()
{
    char name[64] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name still
    // ends.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
    }
    ::freeaddrinfo(found);
    // Can be an empty list, as opposed to no result, when no entry converts.
    return addresses;
}

bool tcpPortAccepts(const std::string& host, int port, int timeoutMs)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // AF_UNSPEC, so both IPv4 and IPv6 addresses of the host are tried.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        return false;
    }
    bool accepted = false;
    // Each address gets the full timeoutMs, so three unreachable addresses can take three times as
    // long.
    for (const addrinfo* entry = found; entry && !accepted; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        accepted = connectWithin(fd, entry->ai_addr, entry->ai_addrlen, timeoutMs);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return accepted;
}

bool httpAnswers(int port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (connectWithin(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeoutMs)) {
        const std::string request
            = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        std::string reply;
        while (!answered) {
            const bool sending = sent < request.size();
            // Waits for writability until the whole request is out, and only then for readability.
            pollfd waiter {fd, short(sending ? POLLOUT : POLLIN), 0};
            const int left = millisecondsLeft(deadline);
            if (left == 0 || ::poll(&waiter, 1, left) != 1) {
                break; // no answer in time
            }
            if (sending) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
                // EAGAIN or EINTR adds nothing and the loop polls again.
                sent += n > 0 ? size_t(n) : 0;
                continue;
            }
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break; // closed or broken before a status line came
            }
            if (n > 0) {
                reply.append(buffer, size_t(n));
            }
            // A reply arriving as "HTTP/1.1 2" and then "00 OK" is judged only after the second
            // read; twelve bytes that do not match end the loop as false.
            if (reply.size() >= 12) {
                answered = isStatusLine(reply);
                if (!answered) {
                    break;
                }
            }
        }
    }
    ::close(fd);
    return answered;
}

} // namespace trel::platform
