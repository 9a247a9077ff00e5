/*
 * Test HTTP server for the channel tests. The constructor registers one handler for every GET and
 * POST path, binds a free loopback port and starts listening on its own thread; the destructor
 * stops and joins that thread. The handler, queueReply and requests share the request log and
 * reply queue under one mutex. Replies must be queued before the request they answer is sent.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trel::test {

// An HTTP server on 127.0.0.1 with an ephemeral port that records every request and answers
// each with the next queued reply (an empty JSON object when the queue is empty).
class TestHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
    };
    struct Reply
    {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
    };

    TestHttpServer()
    {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({req.method, req.path, req.headers, req.body});
            Reply reply {200, "{}", "application/json"};
            if (!m_replies.empty()) {
                reply = m_replies.front();
                m_replies.pop_front();
            }
            res.status = reply.status;
            // The content type is passed through as given, so a test can send a misleading
            // charset.
            res.set_content(reply.body, reply.contentType.c_str());
        };
        m_server.Post(".*", handler);
        m_server.Get(".*", handler);
        // The port is known once bound, before listening starts, so port() and url() can be used
        // as soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits until the server runs, so a request sent right after construction is not refused.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~TestHttpServer()
    {
        // stop() makes listen_after_bind return; without it, join would wait forever.
        m_server.stop();
        m_thread.join();
    }

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "/route.lua") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    void queueReply(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::deque<Reply> m_replies;
    std::vector<Request> m_requests;
};

} // namespace trel::test
