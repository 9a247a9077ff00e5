#include "channel/ManagementChannel.h"

#include "channel/ManagementRequests.h"

#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>

namespace trel::channel {
namespace {

struct CurlDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ReceiveState
{
    std::string body;
    bool tooLarge = false;
};

size_t receive(char* data, size_t size, size_t count, void* userdata)
{
    auto* state = static_cast<ReceiveState*>(userdata);
    const size_t bytes = size * count;
    if (state->body.size() + bytes > MaxReplyBytes) {
        state->tooLarge = true;
        return 0; // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    state->body.append(data, bytes);
    return bytes;
}

// Sending or receiving fails once no byte has moved for the stall time. curl's own low-speed
// limit averages over several seconds, so the clock is kept here: curl calls this at least
// once a second while a transfer waits.
struct StallWatch
{
    CURL* handle = nullptr;
    std::chrono::milliseconds limit {};
    std::chrono::steady_clock::time_point lastMove {};
    curl_off_t moved = -1;
    curl_off_t headerBytes = 0; // curl counts body bytes only; a slow header is progress too
    const std::atomic<bool>* cancel = nullptr;
    bool stalled = false;
    bool cancelled = false;
};

size_t receiveHeader(char*, size_t size, size_t count, void* userdata)
{
    static_cast<StallWatch*>(userdata)->headerBytes += static_cast<curl_off_t>(size * count);
    return size * count;
}

int watchProgress(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto* watch = static_cast<StallWatch*>(userdata);
    if (watch->cancel && watch->cancel->load()) {
        watch->cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    curl_off_t connectTime = 0; // still 0 while connecting: that phase has its own time-out
    curl_easy_getinfo(watch->handle, CURLINFO_CONNECT_TIME_T, &connectTime);
    const curl_off_t moved = received + sent + watch->headerBytes;
    if (connectTime == 0 || moved != watch->moved) {
        watch->moved = moved;
        watch->lastMove = now;
        return 0;
    }
    if (now - watch->lastMove >= watch->limit) {
        watch->stalled = true;
        return 1; // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResult failure(std::string text)
{
    HttpResult result;
    result.error = text.empty() ? std::string("HTTP request failed") : std::move(text);
    return result;
}

HttpTransport* g_testTransport = nullptr;

const char* const CancelledText = "Request cancelled";

} // namespace

CurlTransport::CurlTransport(HttpTimeouts timeouts)
    : m_timeouts(timeouts)
{
}

HttpResult CurlTransport::post(const std::string& url, const std::string& body, const std::atomic<bool>* cancel)
{
    if (cancel && cancel->load()) {
        return failure(CancelledText);
    }
    initialiseCurlOnce();
    // A fresh handle per request: no connection, cookie or credential carries over.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return failure("Unable to create an HTTP client");
    }
    // Content-Type and Accept-Encoding exactly as the server expects them; the empty "Expect:"
    // stops curl from waiting for a "100 Continue" before sending larger bodies.
    curl_slist* list = nullptr;
    for (const char* header : {"Content-Type: application/json", "Accept-Encoding: UTF-8", "Expect:"}) {
        curl_slist* extended = curl_slist_append(list, header);
        if (!extended) {
            curl_slist_free_all(list);
            return failure("Unable to create an HTTP client");
        }
        list = extended;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(list);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    ReceiveState state;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The request addresses the managed server itself: a proxy from the environment (http_proxy,
    // all_proxy) would carry the database password elsewhere, or fail to reach localhost at all.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count()));
    StallWatch watch;
    watch.handle = h;
    watch.limit = m_timeouts.stall;
    watch.cancel = cancel;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

    const CURLcode code = curl_easy_perform(h);
    if (state.tooLarge) {
        return failure("The reply is larger than 16 MiB");
    }
    if (watch.cancelled) {
        return failure(CancelledText);
    }
    if (watch.stalled) {
        return failure("Operation timed out: no data sent or received for " + std::to_string(m_timeouts.stall.count())
                       + " milliseconds");
    }
    if (code != CURLE_OK) {
        return failure(errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code)));
    }
    HttpResult result;
    result.answered = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(state.body);
    return result;
}

HttpTransport& defaultTransport()
{
    static CurlTransport real;
    return g_testTransport ? *g_testTransport : real;
}

void setDefaultTransportForTesting(HttpTransport* transport)
{
    g_testTransport = transport;
}

namespace {

// Sends with `transport`; an exception it raises becomes a failed result.
HttpResult
postSafely(HttpTransport& transport, const std::string& url, const std::string& body, const std::atomic<bool>* cancel)
{
    try {
        return transport.post(url, body, cancel);
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure({});
    }
}

} // namespace

HttpResult httppost(const std::string& url, const std::string& strData, const std::atomic<bool>* cancel)
{
    return postSafely(defaultTransport(), url, strData, cancel);
}

HttpResult UpdateForSetIni(HttpTransport& transport,
                           const std::string& url,
                           const std::string& serverip,
                           int32_t webport,
                           int32_t port,
                           int32_t maxfilesize,
                           const std::atomic<bool>* cancel)
{
    std::string body;
    try {
        body = requestEnvelope(updateForSetIniRequest(serverip, webport, port, maxfilesize));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return postSafely(transport, url, body, cancel);
}

} // namespace trel::channel
