#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The texts of the management requests and the reading of their replies. Pure functions: no I/O.
namespace trel::channel {

// `text` as the inside of a JSON string: quotation mark, backslash and control characters
// escaped; every other byte (UTF-8 text included) left as it is.
std::string jsonEscape(std::string_view text);

// {"data":"<inner escaped as a JSON string>"}
std::string requestEnvelope(std::string_view inner);

// "http://" + serverip + ":" + webport + "/route.lua"
std::string routeUrl(std::string_view serverip, int32_t webport);

// Values of a database request. `database` is the database name, or for "sqlite3" the path of
// the database file (its backslashes become forward slashes on the wire).
struct DbRequestValues
{
    std::string databasestype; // "sqlite3", "mysql" or "psql"
    std::string database;
    std::string user;
    std::string password;
    std::string server;
    int32_t port = 0;
};

// Inner request texts, members in their fixed order, no whitespace.
std::string testDbConfigRequest(const DbRequestValues& values);
std::string setDataConfigRequest(const DbRequestValues& values);
std::string createDatabaseRequest(const DbRequestValues& values); // database goes as "newdatabase"
std::string updateForSetIniRequest(std::string_view serverip, int32_t webport, int32_t port, int32_t maxfilesize);

// A reply body read as the senders read it.
struct Reply
{
    bool readable = false; // one complete JSON object after optional whitespace
    bool wellTyped = true; // "code", "errmsg" and "msg" all have the types they should
    bool msgWellTyped = true; // "msg" (when present in an object "data") is a string
    int64_t code = 0; // absent = 0; a non-zero value too large for 64 bits reads as non-zero
    std::string errmsg;
    bool hasData = false; // the member "data" is present (whatever its value)
    std::string msg; // "msg" of "data" when "data" is an object holding it
};

// Replies larger than this are not read at all.
inline constexpr std::size_t MaxReplyBytes = 16u * 1024u * 1024u;

Reply readReply(std::string_view body);

// What each sender shows for a reply body (or the error text of a failed request).
std::string testDbConfigMessage(std::string_view body);
std::string createDatabaseMessage(std::string_view body);
std::string setDataConfigMessage(std::string_view body);

// Whether the server gave a readable answer to a push ("updateforsetini"); nothing is shown for it.
bool isReadableReply(std::string_view body);

} // namespace trel::channel
