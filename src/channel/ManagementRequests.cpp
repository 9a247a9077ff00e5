/*
 * Builds the inner JSON text of management requests by hand and parses the server's replies into
 * user-facing messages. The request builders write members through InnerWriter, and
 * requestEnvelope then wraps that text as an escaped string under "data". On the way back,
 * readReply turns a reply body into a Reply, and the three message functions each choose from it
 * either the server's text or a fixed failure text.
 */
#include "channel/ManagementRequests.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace trel::channel {
namespace {

// Writes members in call order, with no check for duplicate names; values are escaped, but names
// are copied as given.
class InnerWriter
{
public:
    InnerWriter& string(std::string_view name, std::string_view value)
    {
        member(name);
        m_text += '"';
        m_text += jsonEscape(value);
        m_text += '"';
        return *this;
    }

    InnerWriter& number(std::string_view name, int64_t value)
    {
        member(name);
        m_text += std::to_string(value);
        return *this;
    }

    std::string finish() { return m_text + '}'; }

private:
    void member(std::string_view name)
    {
        // A size of 1 means only "{" has been written, so the first member gets no comma: "{"
        // becomes "{\"a\":1", then "{\"a\":1,\"b\":2".
        m_text += m_text.size() == 1 ? "" : ",";
        m_text += '"';
        m_text += name;
        m_text += "\":";
    }

    std::string m_text = "{";
};

std::string slashed(std::string path)
{
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

std::string dbRequest(std::string_view functionname, const DbRequestValues& v)
{
    // Only sqlite3 paths are rewritten, e.g. C:\db\x.db is sent as C:/db/x.db; other database
    // types go as typed.
    const std::string database = v.databasestype == "sqlite3" ? slashed(v.database) : v.database;
    return InnerWriter()
        .string("functionname", functionname)
        .string("modulename", "manage")
        .string("databasestype", v.databasestype)
        .string("database", database)
        .string("user", v.user)
        .string("password", v.password)
        .string("server", v.server)
        .number("port", v.port)
        .finish();
}

const char* const ConnectFailed = "数据库连接失败！";
const char* const CreateFailed = "创建数据库失败！";

} // namespace

std::string jsonEscape(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Quote, backslash and the control bytes below 0x20 are escaped; bytes of 0x80 and above
        // are copied unchanged, so UTF-8 text passes through byte for byte.
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string requestEnvelope(std::string_view inner)
{
    // The inner object is escaped a second time so that it travels as one string value, e.g.
    // {"a":1} becomes {"data":"{\"a\":1}"}.
    return "{\"data\":\"" + jsonEscape(inner) + "\"}";
}

std::string routeUrl(std::string_view serverip, int32_t webport)
{
    return "http://" + std::string(serverip) + ":" + std::to_string(webport) + "/route.lua";
}

std::string testDbConfigRequest(const DbRequestValues& values)
{
    return dbRequest("testdbconfig", values);
}

std::string setDataConfigRequest(const DbRequestValues& values)
{
    return dbRequest("setdataconfig", values);
}

std::string createDatabaseRequest(const DbRequestValues& v)
{
    // Sends the name as "newdatabase" and leaves backslashes as typed, unlike dbRequest.
    return InnerWriter()
        .string("functionname", "createdatabase")
        .string("modulename", "manage")
        .string("databasestype", v.databasestype)
        .string("newdatabase", v.database)
        .string("user", v.user)
        .string("password", v.password)
        .string("server", v.server)
        .number("port", v.port)
        .finish();
}

std::string updateForSetIniRequest(std::string_view serverip, int32_t webport, int32_t port, int32_t maxfilesize)
{
    return InnerWriter()
        .string("functionname", "updateforsetini")
        .string("modulename", "manage")
        .string("serverip", serverip)
        .number("webport", webport)
        .number("port", port)
        .number("maxfilesize", maxfilesize)
        .finish();
}

Reply readReply(std::string_view body)
{
    Reply reply;
    // An empty or oversized body stays unreadable, and every field keeps its Reply default.
    if (body.empty() || body.size() > MaxReplyBytes) {
        return reply;
    }
    nlohmann::json value;
    try {
        // operator>> reads the first value only and leaves whatever follows it.
        std::istringstream in {std::string(body)};
        in >> value;
    } catch (const nlohmann::json::exception&) {
        return reply;
    }
    if (!value.is_object()) {
        return reply;
    }
    // Any JSON object counts as readable; a missing member keeps its default, while a member of
    // the wrong type clears wellTyped instead.
    reply.readable = true;

    if (const auto code = value.find("code"); code != value.end()) {
        if (code->is_number_unsigned()) {
            const auto u = code->get<uint64_t>();
            // An unsigned code above the int64 range is clamped to the maximum, so it still reads
            // as nonzero.
            reply.code = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(u);
        } else if (code->is_number_integer()) {
            reply.code = code->get<int64_t>();
        } else {
            reply.wellTyped = false;
        }
    }
    if (const auto errmsg = value.find("errmsg"); errmsg != value.end()) {
        if (errmsg->is_string()) {
            reply.errmsg = errmsg->get<std::string>();
        } else {
            reply.wellTyped = false;
        }
    }
    if (const auto data = value.find("data"); data != value.end()) {
        // Set whenever "data" is present, even when it is not an object or has no "msg"; msg then
        // keeps its default.
        reply.hasData = true;
        if (data->is_object()) {
            if (const auto msg = data->find("msg"); msg != data->end()) {
                if (msg->is_string()) {
                    reply.msg = msg->get<std::string>();
                } else {
                    reply.msgWellTyped = false;
                    reply.wellTyped = false;
                }
            }
        }
    }
    return reply;
}

std::string testDbConfigMessage(std::string_view body)
{
    const Reply reply = readReply(body);
    // The checks run in order: a badly formed reply gives the bare failure text, a nonzero code
    // appends errmsg, and otherwise the server's msg is used.
    if (!reply.readable || !reply.wellTyped) {
        return ConnectFailed;
    }
    if (reply.code != 0) {
        return std::string(ConnectFailed) + "失败原因：" + reply.errmsg;
    }
    return reply.hasData ? reply.msg : ConnectFailed;
}

std::string createDatabaseMessage(std::string_view body)
{
    const Reply reply = readReply(body);
    // Ignores code and wellTyped; only the presence of data and the type of msg decide.
    return reply.readable && reply.hasData && reply.msgWellTyped ? reply.msg : CreateFailed;
}

std::string setDataConfigMessage(std::string_view body)
{
    const Reply reply = readReply(body);
    return reply.readable && reply.hasData && reply.msgWellTyped ? reply.msg : ConnectFailed;
}

bool isReadableReply(std::string_view body)
{
    return readReply(body).readable;
}

} // namespace trel::channel
