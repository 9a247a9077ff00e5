#pragma once

#include "channel/ManagementChannel.h"
#include "core/AppPaths.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace trel::server {

// The first-start request: fixed URL and values, not taken from the settings file.
inline constexpr const char* firstStartUrl = "http://localhost:10506/route.lua";
inline constexpr const char* firstStartHost = "localhost";
inline constexpr int32_t firstStartWebport = 10506;
inline constexpr int32_t firstStartPort = 10505;
inline constexpr int32_t firstStartMaxFileSize = 128;
// How long a start waits for the just-launched server to accept connections before the request.
inline constexpr std::chrono::milliseconds firstStartReadyLimit {15000};

// Provisions the server's working files below the installation root, each only when missing:
// app/lua/trelconfig.lua from app/lua/trelconfig_default.lua, the folder data/ (with parents) and
// data/treldb.sqlite3 from bin/treldb.sqlite3. Never overwrites a file; a step that fails is
// skipped silently and the next one still runs.
void PrepareServerFiles(const AppPaths& paths);

// The machine's address: the first IPv4 address of its host name, "localhost" when there is none.
std::string GetLocalIP();

// What the first start needs from the outside world. Used from the first start's own thread.
class FirstStartApi
{
public:
    virtual ~FirstStartApi() = default;

    virtual std::string GetLocalIP() = 0;
    // Tries to connect to host:port until it accepts (true), `limit` has passed or keepWaiting()
    // turns false (false).
    virtual bool waitForPort(const std::string& host,
                             int port,
                             std::chrono::milliseconds limit,
                             const std::function<bool()>& keepWaiting)
        = 0;
    // Sends "updateforsetini"; the result tells whether the server answered. The request gives
    // way (as a failure) once `cancel` turns true. Called from a thread of its own.
    virtual channel::HttpResult UpdateForSetIni(const std::string& url,
                                                const std::string& serverip,
                                                int32_t webport,
                                                int32_t port,
                                                int32_t maxfilesize,
                                                const std::atomic<bool>* cancel)
        = 0;
};

// The real network: TCP probes and the management channel.
class SystemFirstStart : public FirstStartApi
{
public:
    // `transport` nullptr: the channel's default transport.
    explicit SystemFirstStart(channel::HttpTransport* transport = nullptr,
                              std::chrono::milliseconds retryInterval = std::chrono::milliseconds(200));

    std::string GetLocalIP() override;
    bool waitForPort(const std::string& host,
                     int port,
                     std::chrono::milliseconds limit,
                     const std::function<bool()>& keepWaiting) override;
    channel::HttpResult UpdateForSetIni(const std::string& url,
                                        const std::string& serverip,
                                        int32_t webport,
                                        int32_t port,
                                        int32_t maxfilesize,
                                        const std::atomic<bool>* cancel) override;

private:
    channel::HttpTransport* m_transport;
    std::chrono::milliseconds m_retryInterval;
};

} // namespace trel::server
