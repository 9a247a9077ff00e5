/*
 * Supplies the system side of the first start: the machine's local address, a bounded wait until a
 * TCP port accepts connections, and the settings request. The wait probes repeatedly, stopping on
 * success, at its deadline or when the caller's predicate says stop. The request uses the
 * transport given at construction, or the default one when none was given.
 */
#include "server/FirstStart.h"

#include "platform/Network.h"

#include <algorithm>
#include <thread>

namespace trel::server {

SystemFirstStart::SystemFirstStart(channel::HttpTransport* transport, std::chrono::milliseconds retryInterval)
    : m_transport(transport)
    , m_retryInterval(retryInterval)
{
}

std::string SystemFirstStart::GetLocalIP()
{
    return server::GetLocalIP();
}

bool SystemFirstStart::waitForPort(const std::string& host,
                                   int port,
                                   std::chrono::milliseconds limit,
                                   const std::function<bool()>& keepWaiting)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto tryStarted = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - tryStarted);
        // Each probe's timeout is the time left, clamped to between 1 ms and the retry interval:
        // with 250 ms left and a 1000 ms interval it waits 250 ms; past the deadline it still gets
        // 1 ms.
        const int probeMs = static_cast<int>(std::clamp<long long>(left.count(), 1, m_retryInterval.count()));
        if (platform::tcpPortAccepts(host, port, probeMs)) {
            return true;
        }
        if (keepWaiting && !keepWaiting()) {
            return false;
        }
        // Tries are spaced from each try's start. A 3000 ms limit with a 1000 ms interval probes
        // at 0, 1000 and 2000, then gives up without sleeping.
        const auto nextTry = tryStarted + m_retryInterval;
        if (nextTry >= deadline) {
            return false;
        }
        std::this_thread::sleep_until(nextTry);
    }
}

channel::HttpResult SystemFirstStart::UpdateForSetIni(const std::string& url,
                                                      const std::string& serverip,
                                                      int32_t webport,
                                                      int32_t port,
                                                      int32_t maxfilesize,
                                                      const std::atomic<bool>* cancel)
{
    // A null transport falls back to the default one.
    channel::HttpTransport& transport = m_transport ? *m_transport : channel::defaultTransport();
    return channel::UpdateForSetIni(transport, url, serverip, webport, port, maxfilesize, cancel);
}

} // namespace trel::server
