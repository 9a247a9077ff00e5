#pragma once

#include "channel/ManagementChannel.h"
#include "core/ServerControl.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Fakes of the seams the windows and the launcher are built on, shared by every test.
namespace trel::test {

using Events = std::vector<std::string>;

// The process table: records launches, stops and look-ups; `events` (when given) gets one line per
// launch so that tests can check the order against other seams.
class FakeProcesses : public server::ProcessApi
{
public:
    FakeProcesses() = default;
    explicit FakeProcesses(Events& events)
        : m_events(&events)
    {
    }

    struct Launch
    {
        std::string program;
        std::vector<std::string> arguments;
        std::string workingDirectory;
    };
    std::vector<Launch> launches;
    std::vector<int> terminated;
    std::vector<std::string> lookedFor;
    std::vector<int> waitedFor;
    std::vector<int> askedRunning;
    int nextPid = 4242;
    bool launchFails = false;
    bool serverPresent = false;
    std::vector<platform::ExitInfo> ended; // handed out by the next takeEnded()
    std::vector<int> killed; // handed out by the next takeKilled()
    std::set<int> gone; // pids running() denies
    std::optional<platform::PortHolder> listener; // on every port asked about
    std::vector<int> portsAsked;

    // A launched process ends: the next reap reports it.
    void end(int pid, int exitCode, int signal = 0)
    {
        gone.insert(pid);
        platform::ExitInfo exit;
        exit.pid = pid;
        exit.exitCode = exitCode;
        exit.signal = signal;
        ended.push_back(exit);
    }

    platform::LaunchResult launch(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& workingDirectory) override
    {
        record("launch");
        launches.push_back({program, arguments, workingDirectory});
        platform::LaunchResult result;
        if (launchFails) {
            result.errorNumber = 2;
            result.errorText = "No such file or directory";
        } else {
            result.pid = nextPid++;
        }
        return result;
    }
    void terminate(int pid) override { terminated.push_back(pid); }
    bool processExists(const std::string& name) override
    {
        lookedFor.push_back(name);
        return serverPresent;
    }
    bool running(int pid) override
    {
        askedRunning.push_back(pid);
        return gone.count(pid) == 0;
    }
    void reapEndedChildren() override { }
    bool waitGone(int pid, std::chrono::milliseconds) override
    {
        waitedFor.push_back(pid);
        return true;
    }
    std::vector<platform::ExitInfo> takeEnded() override { return std::exchange(ended, {}); }
    std::vector<int> takeKilled() override { return std::exchange(killed, {}); }
    std::optional<platform::PortHolder> portListener(int port) override
    {
        portsAsked.push_back(port);
        return listener;
    }

private:
    void record(std::string event)
    {
        if (m_events) {
            m_events->push_back(std::move(event));
        }
    }
    Events* m_events = nullptr;
};

// The first start's address lookup, port wait and request.
class FakeFirstStart : public server::FirstStartApi
{
public:
    FakeFirstStart() = default;
    explicit FakeFirstStart(Events& events)
        : m_events(&events)
    {
    }

    struct Request
    {
        std::string url, serverip;
        int32_t webport, port, maxfilesize;
    };
    std::vector<Request> requests;
    bool portReady = true;
    bool answered = true;
    bool keepWaitingAnswer = false;

    std::string GetLocalIP() override
    {
        record("ip");
        return "192.0.2.7";
    }
    bool waitForPort(const std::string& host,
                     int port,
                     std::chrono::milliseconds limit,
                     const std::function<bool()>& keepWaiting) override
    {
        record("wait " + host + ":" + std::to_string(port) + " " + std::to_string(limit.count()));
        keepWaitingAnswer = keepWaiting();
        return portReady;
    }
    channel::HttpResult UpdateForSetIni(const std::string& url,
                                        const std::string& serverip,
                                        int32_t webport,
                                        int32_t port,
                                        int32_t maxfilesize) override
    {
        record("request");
        requests.push_back({url, serverip, webport, port, maxfilesize});
        channel::HttpResult result;
        result.answered = answered;
        return result;
    }

private:
    void record(std::string event)
    {
        if (m_events) {
            m_events->push_back(std::move(event));
        }
    }
    Events* m_events = nullptr;
};

// Records every request and answers from a queue (a readable empty object when it is empty).
class FakeTransport : public channel::HttpTransport
{
public:
    struct Sent
    {
        std::string url;
        std::string body;
    };

    channel::HttpResult post(const std::string& url, const std::string& body, const std::atomic<bool>*) override
    {
        sent.push_back({url, body});
        if (replies.empty()) {
            return {true, 200, "{}", {}};
        }
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    }

    static channel::HttpResult answer(std::string body) { return {true, 200, std::move(body), {}}; }
    static channel::HttpResult noAnswer() { return {false, 0, {}, "Failed to connect to localhost port 10506"}; }

    std::vector<Sent> sent;
    std::deque<channel::HttpResult> replies;
};

// A server that takes its time: every request waits until the test answers it or the request's
// cancel flag is set (then it fails). A request nobody answers gives up after `patience`, so that
// a caller that waits for it on the user-interface thread fails its test instead of hanging it.
class HeldTransport : public channel::HttpTransport
{
public:
    channel::HttpResult post(const std::string&, const std::string&, const std::atomic<bool>* cancel) override
    {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        while (!m_reply) {
            if (cancel && cancel->load()) {
                ++m_cancelled;
                return {false, 0, {}, "cancelled"};
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                return {false, 0, {}, "no answer from the test"};
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        channel::HttpResult reply = std::move(*m_reply);
        m_reply.reset();
        return reply;
    }

    void answer(channel::HttpResult reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
        m_changed.notify_all();
    }
    int arrived() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    int cancelled() const
    {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    std::chrono::milliseconds patience {5000};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<channel::HttpResult> m_reply;
    int m_arrived = 0;
    int m_cancelled = 0;
};

// The server operations the backup and restore dialogs use, recorded. The stopped server is gone
// once it has been looked for more than `pollsUntilGone` times; `otherServer` is a process of the
// server's name that never ends.
class FakeServerControl : public ServerControl
{
public:
    void ServerStartExecute() override { calls.push_back("start"); }
    void ServerEndExecute() override { calls.push_back("end"); }
    bool waitForServerGone(std::chrono::milliseconds limit) override
    {
        longestWait = std::max(longestWait, limit);
        return ++polls > pollsUntilGone;
    }
    bool anyServerProcess() override { return otherServer; }
    void holdStopped(bool held) override { calls.push_back(held ? "hold" : "release"); }

    std::vector<std::string> calls;
    int polls = 0;
    int pollsUntilGone = 0;
    bool otherServer = false;
    std::chrono::milliseconds longestWait {0};
};

} // namespace trel::test
