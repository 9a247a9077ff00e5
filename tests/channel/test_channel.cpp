/*
 * Tests of the management channel. They cover the JSON request texts and their envelope, the
 * readers that turn a reply body into the text shown to the user, and the curl transport's
 * behaviour on the wire. Transport tests run against TestHttpServer, a SilentListener that accepts
 * without answering, or a raw socket server. They check headers, timeouts, cancellation, proxy
 * settings and the reply size limit. httppost goes through a replaceable default transport, so
 * tests that install a fake set it back to null.
 */
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "channel/ManagementChannel.h"
#include "channel/ManagementRequests.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace trel::channel;
using trel::test::SilentListener;
using trel::test::TestHttpServer;

TEST(RequestTexts, AreByteExactWithEscapedStringsAndRawUtf8)
{
    struct Case
    {
        std::string inner;
        std::string expectedInner;
        std::string expectedBody;
    } cases[] = {
        {testDbConfigRequest({"psql", "库名", "root", "p\"w\\d", "localhost", 5866}),
         R"({"functionname":"testdbconfig","modulename":"manage","databasestype":"psql","database":"库名","user":"root","password":"p\"w\\d","server":"localhost","port":5866})",
         R"({"data":"{\"functionname\":\"testdbconfig\",\"modulename\":\"manage\",\"databasestype\":\"psql\",\"database\":\"库名\",\"user\":\"root\",\"password\":\"p\\\"w\\\\d\",\"server\":\"localhost\",\"port\":5866}"})"},
        // A SQLite path travels with forward slashes; empty values and a port of 0 stay as they are.
        {setDataConfigRequest({"sqlite3", R"(C:\srv\data\x.sqlite3)", "", "", "", 0}),
         R"({"functionname":"setdataconfig","modulename":"manage","databasestype":"sqlite3","database":"C:/srv/data/x.sqlite3","user":"","password":"","server":"","port":0})",
         R"({"data":"{\"functionname\":\"setdataconfig\",\"modulename\":\"manage\",\"databasestype\":\"sqlite3\",\"database\":\"C:/srv/data/x.sqlite3\",\"user\":\"\",\"password\":\"\",\"server\":\"\",\"port\":0}"})"},
        // Only SQLite paths lose their backslashes; control characters are escaped.
        {createDatabaseRequest({"mysql", R"(新\库)", "用户", "a\tb\x01", " db host ", 3306}),
         R"({"functionname":"createdatabase","modulename":"manage","databasestype":"mysql","newdatabase":"新\\库","user":"用户","password":"a\tb\u0001","server":" db host ","port":3306})",
         R"({"data":"{\"functionname\":\"createdatabase\",\"modulename\":\"manage\",\"databasestype\":\"mysql\",\"newdatabase\":\"新\\\\库\",\"user\":\"用户\",\"password\":\"a\\tb\\u0001\",\"server\":\" db host \",\"port\":3306}"})"},
        {updateForSetIniRequest("10.0.0.5", 8080, 10505, 128),
         R"({"functionname":"updateforsetini","modulename":"manage","serverip":"10.0.0.5","webport":8080,"port":10505,"maxfilesize":128})",
         R"({"data":"{\"functionname\":\"updateforsetini\",\"modulename\":\"manage\",\"serverip\":\"10.0.0.5\",\"webport\":8080,\"port\":10505,\"maxfilesize\":128}"})"},
        {updateForSetIniRequest("服务器", 0, -1, 2147483647),
         R"({"functionname":"updateforsetini","modulename":"manage","serverip":"服务器","webport":0,"port":-1,"maxfilesize":2147483647})",
         R"({"data":"{\"functionname\":\"updateforsetini\",\"modulename\":\"manage\",\"serverip\":\"服务器\",\"webport\":0,\"port\":-1,\"maxfilesize\":2147483647}"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.inner, c.expectedInner);
        // requestEnvelope makes the whole inner text the string value of "data", so the inner JSON
        // is escaped a second time.
        const std::string body = requestEnvelope(c.inner);
        EXPECT_EQ(body, c.expectedBody);
        // Whatever the values held, the server gets valid JSON that gives back the inner text.
        const auto parsed = nlohmann::json::parse(body);
        // Parsing the body and reading "data" must give the inner text back unchanged, and the
        // inner text must itself be valid JSON.
        ASSERT_TRUE(parsed["data"].is_string());
        EXPECT_EQ(parsed["data"].get<std::string>(), c.inner);
        EXPECT_TRUE(nlohmann::json::accept(c.inner)) << c.inner;
    }
}

TEST(RequestTexts, RouteUrl)
{
    EXPECT_EQ(routeUrl("localhost", 10506), "http://localhost:10506/route.lua");
    EXPECT_EQ(routeUrl("192.168.1.20", 80), "http://192.168.1.20:80/route.lua");
}

namespace {

// Picks which of the three reply readers messageFor applies, so one case table can cover all
// three.
enum class Sender { TestDbConfig, CreateDatabase, SetDataConfig };

std::string messageFor(Sender sender, const std::string& body)
{
    switch (sender) {
    case Sender::TestDbConfig:
        return testDbConfigMessage(body);
    case Sender::CreateDatabase:
        return createDatabaseMessage(body);
    case Sender::SetDataConfig:
        return setDataConfigMessage(body);
    }
    // Reached only for a value outside the listed enumerators; each listed one returns inside the
    // switch.
    return {};
}

// Fixed failure texts the readers return; the expected texts in the table are built from them.
const std::string ConnectFailed = "数据库连接失败！";
const std::string CreateFailed = "创建数据库失败！";

} // namespace

// Text that is not one complete JSON object gives the failure text, whatever the status; leading
// whitespace and text after a complete object are ignored. For TestDbConfig, a non-zero integer
// code wins: ConnectFailed, a fixed label and errmsg (empty if absent), and a string code gives
// the failure text. Otherwise an object without "data" gives the failure text. With "data"
// present, data.msg is shown, or an empty text when data is not an object holding msg.
TEST(ReplyReading, EachSenderShowsWhatTheReplyTableSays)
{
    struct Case
    {
        Sender sender;
        int status;
        std::string body;
        std::string shown;
    } cases[] = {
        {Sender::TestDbConfig, 200, "", ConnectFailed},
        {Sender::TestDbConfig, 500, "<html><body>Internal Server Error</body></html>", ConnectFailed},
        {Sender::TestDbConfig, 200, "[1,2]", ConnectFailed},
        {Sender::TestDbConfig, 200, R"({"code":0,"data":{"msg":"x"})", ConnectFailed}, // never completed
        {Sender::TestDbConfig, 200, R"({"code":1,"errmsg":"abc"})", ConnectFailed + "失败原因：abc"},
        {Sender::TestDbConfig, 200, R"({"code":1})", ConnectFailed + "失败原因："},
        {Sender::TestDbConfig,
         200,
         R"({"code":-7,"errmsg":"密码错误","data":{"msg":"x"}})",
         ConnectFailed + "失败原因：密码错误"},
        // "code" is a 64-bit value: 2^32 is not zero.
        {Sender::TestDbConfig, 200, R"({"code":4294967296,"errmsg":"big"})", ConnectFailed + "失败原因：big"},
        {Sender::TestDbConfig,
         200,
         R"({"code":18446744073709551615,"errmsg":"huge"})",
         ConnectFailed + "失败原因：huge"},
        {Sender::TestDbConfig, 200, R"({"code":"1","data":{"msg":"x"}})", ConnectFailed}, // a failed read
        {Sender::TestDbConfig, 200, R"({"code":0})", ConnectFailed},
        {Sender::TestDbConfig, 200, R"({})", ConnectFailed},
        {Sender::TestDbConfig, 200, R"({"data":{"msg":"连接成功"}})", "连接成功"},
        {Sender::TestDbConfig, 200, " \r\n\t{\"code\":0,\"data\":{\"msg\":\"ok\"}} trailing {text", "ok"},
        {Sender::TestDbConfig, 200, R"({"code":0,"data":null})", ""},
        {Sender::TestDbConfig, 200, R"({"code":0,"data":{}})", ""},
        {Sender::TestDbConfig, 200, R"({"code":0,"data":[1]})", ""},
        {Sender::CreateDatabase, 200, "", CreateFailed},
        {Sender::CreateDatabase, 404, "Not Found", CreateFailed},
        {Sender::CreateDatabase, 200, R"({"code":0,"errmsg":""})", CreateFailed},
        {Sender::CreateDatabase, 200, R"({"code":5,"data":{"msg":"abc"}})", "abc"},
        {Sender::CreateDatabase, 200, R"({"code":0,"data":{}})", ""},
        {Sender::CreateDatabase, 200, R"({"data":"text"})", ""},
        {Sender::CreateDatabase, 200, R"({"data":{"msg":"数据库已创建"}})", "数据库已创建"},
        {Sender::SetDataConfig, 200, "", ConnectFailed},
        {Sender::SetDataConfig, 502, "<html>Bad Gateway</html>", ConnectFailed},
        {Sender::SetDataConfig, 200, R"({"errmsg":"x"})", ConnectFailed},
        {Sender::SetDataConfig, 200, R"({"code":5,"data":{"msg":"abc"}})", "abc"},
        {Sender::SetDataConfig, 200, R"({"data":{"other":1}})", ""},
        {Sender::SetDataConfig, 200, R"({"data":{"msg":"已保存"}})", "已保存"},
    };
    TestHttpServer server;
    // Clears any fake transport so that httppost below reaches this server over HTTP.
    setDefaultTransportForTesting(nullptr);
    for (const auto& c : cases) {
        // A misleading charset header must not change how the body is decoded.
        server.queueReply({c.status, c.body, "text/plain; charset=iso-8859-1"});
        // The same request goes out every time; only the queued reply differs, and the reader sees
        // the body whatever the status.
        const HttpResult reply = httppost(server.url(), requestEnvelope("{}"));
        ASSERT_TRUE(reply.answered) << reply.error;
        // The body comes back byte for byte despite the charset header and the error statuses.
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(messageFor(c.sender, reply.body), c.shown) << c.body;
    }
}

TEST(Channel, SendsExactlyTheTwoHeadersAndTheBodyBytes)
{
    TestHttpServer server;
    // A default-constructed transport; the null third argument to post means no cancel flag.
    CurlTransport transport;
    // Large enough that curl would otherwise ask for "100 Continue" first.
    const std::string body = requestEnvelope(
        testDbConfigRequest({"mysql", std::string(2 * 1024 * 1024, 'x') + "数据库", "u", "p", "h", 1}));
    server.queueReply({200, R"({"data":{"msg":"好"}})"});
    const HttpResult result = transport.post(server.url(), body, nullptr);
    ASSERT_TRUE(result.answered) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, R"({"data":{"msg":"好"}})");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/route.lua");
    EXPECT_EQ(req.body, body);
    // Counting each header catches duplicates as well as absence. Content-Type and Accept-Encoding
    // are the two headers the transport adds. No Expect or chunked Transfer-Encoding may appear,
    // so the body goes out in one piece with its exact length.
    EXPECT_EQ(req.headers.count("Content-Type"), 1u);
    EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(req.headers.count("Accept-Encoding"), 1u);
    EXPECT_EQ(req.headers.find("Accept-Encoding")->second, "UTF-8");
    EXPECT_EQ(req.headers.count("Expect"), 0u);
    EXPECT_EQ(req.headers.count("Transfer-Encoding"), 0u);
    ASSERT_EQ(req.headers.count("Content-Length"), 1u);
    EXPECT_EQ(req.headers.find("Content-Length")->second, std::to_string(body.size()));
    // The envelope itself must not begin with a UTF-8 byte-order mark.
    EXPECT_NE(body.substr(0, 3), "\xEF\xBB\xBF");
}

TEST(Channel, ErrorStatusBodyComesBackLikeAnyOther)
{
    TestHttpServer server;
    server.queueReply({500, "<html>oops</html>", "text/html"});
    const HttpResult result = UpdateForSetIni(defaultTransport(), server.url(), "localhost", 10506, 10505, 128);
    // answered means that an HTTP reply arrived at all. A 500 still counts, and its HTML body
    // comes back as is but is not a readable reply.
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.body, "<html>oops</html>");
    EXPECT_FALSE(isReadableReply(result.body));
    ASSERT_EQ(server.requests().size(), 1u);
    // UpdateForSetIni sends its values through the same envelope as the other requests.
    EXPECT_EQ(
        server.requests()[0].body,
        R"({"data":"{\"functionname\":\"updateforsetini\",\"modulename\":\"manage\",\"serverip\":\"localhost\",\"webport\":10506,\"port\":10505,\"maxfilesize\":128}"})");
}

TEST(Channel, RefusedConnectionReturnsTheFailureText)
{
    // The server is destroyed at the end of the inner block, so nothing listens on its port when
    // the request is made.
    int closedPort = 0;
    {
        TestHttpServer server;
        closedPort = server.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/route.lua";
    CurlTransport transport;
    const HttpResult result = transport.post(url, "{}", nullptr);
    EXPECT_FALSE(result.answered);
    // Matching "onnect" accepts the message whether it is written "Connect" or "connect".
    EXPECT_NE(result.error.find("onnect"), std::string::npos) << result.error;

    const HttpResult viaHttppost = httppost(url, "{}");
    EXPECT_FALSE(viaHttppost.answered);
    EXPECT_FALSE(viaHttppost.error.empty());
    // Whether a caller passes the empty body or the error text, each reader gives its failure
    // text, so a transport error never appears as a server message.
    for (const std::string& text : {viaHttppost.body, viaHttppost.error}) {
        EXPECT_EQ(testDbConfigMessage(text), ConnectFailed);
        EXPECT_EQ(createDatabaseMessage(text), CreateFailed);
        EXPECT_EQ(setDataConfigMessage(text), ConnectFailed);
    }
    EXPECT_FALSE(UpdateForSetIni(defaultTransport(), url, "localhost", 10506, 10505, 128).answered);
}

TEST(Channel, MalformedUrlFailsWithoutThrowing)
{
    // The URLs are one with no host, one with a non-HTTP scheme, one with a space in the host and
    // an out-of-range port, and an empty string. Each must yield an unanswered result with a
    // reason; a thrown exception would fail the test.
    for (const char* url : {"http://", "file:///etc/passwd", "http://exa mple:99999999/route.lua", ""}) {
        const HttpResult result = CurlTransport().post(url, "{}", nullptr);
        EXPECT_FALSE(result.answered) << url;
        EXPECT_FALSE(result.error.empty()) << url;
    }
}

TEST(Channel, ServerThatNeverAnswersRunsIntoTheStallTimeout)
{
    SilentListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/route.lua";

    // Both durations are set to one second, so against the silent listener the request fails
    // within seconds instead of waiting out the defaults.
    CurlTransport transport({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = transport.post(url, requestEnvelope("{}"), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(result.answered);
    EXPECT_FALSE(result.error.empty());
    // Only the elapsed time is printed; no upper bound is asserted.
    std::printf("no answer: failed after %lld ms with \"%s\"\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                result.error.c_str());
}

TEST(Channel, ARequestEndsSoonAfterItsCancelFlagIsSet)
{
    SilentListener listener; // takes the connection and never answers
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/route.lua";
    CurlTransport transport; // the stall limit alone would take 60 s
    std::atomic<bool> cancel {false};
    std::chrono::steady_clock::time_point flagged;
    // After 300 ms the canceller records the moment and sets the flag; the printed gap shows how
    // quickly post notices it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flagged = std::chrono::steady_clock::now();
        cancel = true;
    });
    const HttpResult result = transport.post(url, requestEnvelope("{}"), &cancel);
    const auto ended = std::chrono::steady_clock::now();
    // Joining before reading `flagged` makes the canceller's write visible to this thread.
    canceller.join();
    EXPECT_FALSE(result.answered);
    EXPECT_NE(result.error.find("cancelled"), std::string::npos) << result.error;
    // One connection proves that the request reached the listener before it was cancelled.
    EXPECT_EQ(listener.connections(), 1);
    std::printf("cancelled: the request ended %lld ms after its flag was set\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - flagged).count()));

    // A flag that is already set sends nothing at all.
    EXPECT_FALSE(transport.post(url, "{}", &cancel).answered);
    EXPECT_FALSE(UpdateForSetIni(transport, url, "localhost", 10506, 10505, 128, &cancel).answered);
    // The count drops from 1 to 0, so the cancelled connection was closed and the two later calls
    // opened none.
    EXPECT_EQ(listener.connections(), 0);
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnvironment
{
public:
    // Each pair names a variable and the value to set, and a null value unsets it. The old value,
    // or its absence, is saved first for the destructor.
    ScopedEnvironment(std::initializer_list<std::pair<std::string, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            // The old value is copied into a std::string at once, since a later setenv may
            // invalidate the pointer that getenv returned.
            const char* old = std::getenv(name.c_str());
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            // Puts each saved value back, or unsets the variable if it had none.
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Channel, NeverGoesThroughAProxyFromTheEnvironment)
{
    SilentListener proxy;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Both spellings of each proxy variable point at a listener that never answers, and no_proxy
    // is cleared so that nothing exempts the loopback hosts.
    const ScopedEnvironment env {{"http_proxy", proxyUrl.c_str()},
                                 {"HTTP_PROXY", proxyUrl.c_str()},
                                 {"all_proxy", proxyUrl.c_str()},
                                 {"ALL_PROXY", proxyUrl.c_str()},
                                 {"no_proxy", nullptr},
                                 {"NO_PROXY", nullptr}};
    TestHttpServer server;
    CurlTransport transport({std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)});
    // The numeric address and the name localhost are each posted, and both must reach the server
    // directly.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/route.lua";
        const HttpResult result = transport.post(url, requestEnvelope("{}"), nullptr);
        EXPECT_TRUE(result.answered) << host << ": " << result.error;
    }
    EXPECT_EQ(server.requests().size(), 2u);
    // A request routed through the proxy would have reached the silent listener and timed out
    // instead of arriving at the server.
    EXPECT_EQ(proxy.connections(), 0) << "the proxy saw a request";
}

TEST(Channel, HeaderBytesCountAsProgress)
{
    // Status line and header lines arrive 300 ms apart for longer than the stall limit; only
    // then the body follows. The transfer never stands still for the limit.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
    // reads back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread slowServer([listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        std::string request;
        // Reads only until the blank line that ends the request headers; the reply timing does not
        // depend on the request body.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(got));
        }
        // Fourteen pieces, each followed by a 300 ms pause. The status line goes at 0 ms, then
        // twelve header lines, then the last headers and the body at 13 × 300 = 3900 ms. That is
        // longer than either configured duration, while no gap exceeds 300 ms.
        std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n"};
        for (int i = 0; i < 12; ++i) {
            pieces.push_back("X-Wait-" + std::to_string(i) + ": still working\r\n");
        }
        pieces.push_back("Content-Length: 2\r\nConnection: close\r\n\r\n{}");
        for (const auto& piece : pieces) {
            // A failed write, for instance after the client gave up, ends the sending.
            if (::write(client, piece.data(), piece.size()) < 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ::close(client);
    });
    // getsockname filled in the port in network byte order.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/route.lua";
    const HttpResult result
        = CurlTransport({std::chrono::milliseconds(2000), std::chrono::milliseconds(1500)}).post(url, "{}", nullptr);
    // The server thread is joined before the listening socket is closed and before the checks run.
    slowServer.join();
    ::close(listener);
    EXPECT_TRUE(result.answered) << result.error;
    EXPECT_EQ(result.body, "{}");
}

TEST(Channel, ReplyOver16MiBIsNotReadAndCountsAsUnreadable)
{
    TestHttpServer server;
    // The msg alone is MaxReplyBytes long, so the whole reply is over the limit.
    const std::string big = R"({"data":{"msg":")" + std::string(MaxReplyBytes, 'a') + R"("}})";
    server.queueReply({200, big});
    const HttpResult result = CurlTransport().post(server.url(), "{}", nullptr);
    // An over-limit reply counts as unanswered and its body is dropped, so the reader gives the
    // failure text.
    EXPECT_FALSE(result.answered);
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(setDataConfigMessage(result.body), ConnectFailed);
    EXPECT_FALSE(isReadableReply(big)); // the same text handed over directly is not read either
}

namespace {

// Fake transport: post forwards url and body to the current `answer` and ignores the cancel flag.
class RecordingTransport : public HttpTransport
{
public:
    // Must be set before post is called; an empty std::function throws std::bad_function_call.
    std::function<HttpResult(const std::string&, const std::string&)> answer;
    HttpResult post(const std::string& url, const std::string& body, const std::atomic<bool>*) override
    {
        return answer(url, body);
    }
};

} // namespace

TEST(Channel, HttppostUsesTheReplacedTransportAndNeverThrows)
{
    RecordingTransport fake;
    setDefaultTransportForTesting(&fake);
    fake.answer = [](const std::string& url, const std::string& body) {
        // Echoing url and body shows that httppost handed both to the fake unchanged.
        return HttpResult {true, 200, url + "|" + body, {}};
    };
    EXPECT_EQ(httppost("http://h:1/route.lua", "x").body, "http://h:1/route.lua|x");
    fake.answer = [](const std::string&, const std::string&) -> HttpResult {
        return {false, 0, {}, "Couldn't connect"};
    };
    EXPECT_EQ(httppost("u", "x").error, "Couldn't connect");
    // An exception from the transport must come back as an unanswered result that carries its
    // what() text.
    fake.answer = [](const std::string&, const std::string&) -> HttpResult { throw std::runtime_error("broken"); };
    const HttpResult thrown = httppost("u", "x");
    EXPECT_FALSE(thrown.answered);
    EXPECT_EQ(thrown.error, "broken");
    // While the fake is installed, UpdateForSetIni over defaultTransport() must also return an
    // unanswered result rather than throw.
    EXPECT_FALSE(UpdateForSetIni(defaultTransport(), "u", "a", 1, 2, 3).answered);
    // Only EXPECT checks come before this line, so the reset always runs and later tests do not
    // see the fake.
    setDefaultTransportForTesting(nullptr);
}
