/*
 * Parses a posted JSON envelope, unwraps the inner request under "data", requires "modulename" to
 * be "manage", and dispatches on "functionname" to one of four actions: saving server settings,
 * testing a database connection, creating a database, or saving database settings. The member
 * accessors throw RequestError on a missing or mistyped member. handleRoute turns any exception
 * into a code-1 reply, so every failure has one shape. Configuration changes go through
 * ConfigStore::update with a callback that edits the Lua table root.
 */
#include "RouteHandler.h"

#include "DbClients.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <stdexcept>

namespace trelnode {

namespace {

using nlohmann::json;

// A request the server cannot act on; its text becomes "errmsg".
struct RequestError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::string dump(const json& j)
{
    // Driver texts and echoed values may hold bytes that are not UTF-8; never fail on them.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string success(const std::string& msg)
{
    return dump(json {{"code", 0}, {"data", {{"msg", msg}}}});
}

std::string failure(const std::string& errmsg)
{
    return dump(json {{"code", 1}, {"errmsg", errmsg}});
}

// A failure the manager shows through "data"."msg": for "createdatabase" and "setdataconfig" it
// reads only that member, so the reason has to travel there to reach the user.
std::string failureWithMessage(const std::string& headline, const std::string& errmsg)
{
    return dump(json {{"code", 1}, {"errmsg", errmsg}, {"data", {{"msg", headline + "失败原因：" + errmsg}}}});
}

// The result refers into `request`, so it lives only as long as the request object does.
const json& member(const json& request, const char* name)
{
    auto it = request.find(name);
    if (it == request.end()) {
        throw RequestError(std::string("请求缺少成员\"") + name + "\"");
    }
    return *it;
}

std::string stringMember(const json& request, const char* name)
{
    const json& value = member(request, name);
    if (!value.is_string()) {
        throw RequestError(std::string("请求成员\"") + name + "\"应为字符串");
    }
    return value.get<std::string>();
}

long long integerMember(const json& request, const char* name)
{
    const json& value = member(request, name);
    // The unsigned test must come first. A literal above LLONG_MAX parses as unsigned and still
    // counts as an integer, so get<long long> would wrap it: 9223372036854775808 is refused as out
    // of range instead of becoming negative. A float such as 5.0 fails the next test.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
        throw RequestError(std::string("请求成员\"") + name + "\"超出范围");
    }
    if (!value.is_number_integer()) {
        throw RequestError(std::string("请求成员\"") + name + "\"应为整数");
    }
    return value.get<long long>();
}

// `databaseMember` lets createDb read the name from "newdatabase" while the other actions read
// "database"; all other members share names. Members are read in field order, so the first missing
// one is the one reported.
DbParams dbParams(const json& request, const char* databaseMember)
{
    DbParams p;
    p.type = stringMember(request, "databasestype");
    p.database = stringMember(request, databaseMember);
    p.user = stringMember(request, "user");
    p.password = stringMember(request, "password");
    p.server = stringMember(request, "server");
    p.port = integerMember(request, "port");
    return p;
}

std::string updateForSetIni(const json& request, ConfigStore& config)
{
    const std::string serverip = stringMember(request, "serverip");
    // All four values are read before update(), so a bad member throws before the file is touched.
    // The port values get no range check here.
    const long long webport = integerMember(request, "webport");
    const long long port = integerMember(request, "port");
    const long long maxfilesize = integerMember(request, "maxfilesize");
    config.update([&](LuaValue& root) {
        root.set("serverip", LuaValue::string(serverip));
        root.set("webport", LuaValue::integer(webport));
        root.set("port", LuaValue::integer(port));
        root.set("maxfilesize", LuaValue::integer(maxfilesize));
    });
    return success("服务器设置已保存，重新启动服务器后生效！");
}

std::string testDbConfig(const json& request)
{
    // This reply uses failure(), so the driver's reason travels only in "errmsg".
    const DbResult r = testConnection(dbParams(request, "database"));
    return r.ok ? success("数据库连接成功！") : failure(r.error);
}

std::string createDb(const json& request)
{
    DbParams p = dbParams(request, "newdatabase");
    // The name is copied out of `p` and passed separately, while `p` itself still carries that
    // same name as its database.
    const std::string name = p.database;
    const DbResult r = createDatabase(p, name);
    return r.ok ? success("数据库创建成功！") : failureWithMessage("创建数据库失败！", r.error);
}

std::string setDataConfig(const json& request, ConfigStore& config)
{
    const DbParams p = dbParams(request, "database");
    // The connection is tested before anything is written, so rejected settings never reach the
    // file and a failure leaves the configuration unchanged.
    const DbResult r = testConnection(p);
    if (!r.ok) {
        return failureWithMessage("数据库连接失败！", r.error);
    }
    config.update([&](LuaValue& root) {
        // subtable() creates "database" when absent, or replaces a non-table value. Existing
        // fields keep their order and only these six are overwritten.
        LuaValue& db = root.subtable("database");
        db.set("type", LuaValue::string(p.type));
        db.set("database", LuaValue::string(p.database));
        db.set("user", LuaValue::string(p.user));
        db.set("password", LuaValue::string(p.password));
        db.set("server", LuaValue::string(p.server));
        db.set("port", LuaValue::integer(p.port));
    });
    return success("数据库配置已保存！");
}

std::string dispatch(const std::string& body, ConfigStore& config)
{
    // With exceptions disabled, bad syntax yields a discarded value instead of a throw, and that
    // value is caught by the test below.
    const json envelope = json::parse(body, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) {
        throw RequestError("请求格式错误：请求体不是JSON对象");
    }
    auto data = envelope.find("data");
    if (data == envelope.end()) {
        throw RequestError("请求格式错误：缺少成员\"data\"");
    }
    json request;
    // Both {"data":"{\"modulename\":...}"} and {"data":{"modulename":...}} are accepted; the
    // string form is parsed a second time. A number or array under "data" fails the object test.
    if (data->is_string()) {
        request = json::parse(data->get<std::string>(), nullptr, false);
    } else {
        request = *data;
    }
    if (request.is_discarded() || !request.is_object()) {
        throw RequestError("请求格式错误：\"data\"不是JSON对象");
    }
    const std::string module = stringMember(request, "modulename");
    if (module != "manage") {
        throw RequestError("未知的模块：" + module);
    }
    const std::string function = stringMember(request, "functionname");
    if (function == "updateforsetini") {
        return updateForSetIni(request, config);
    }
    if (function == "testdbconfig") {
        return testDbConfig(request);
    }
    if (function == "createdatabase") {
        return createDb(request);
    }
    if (function == "setdataconfig") {
        return setDataConfig(request, config);
    }
    throw RequestError("未知的请求：" + function);
}

} // namespace

std::string handleRoute(const std::string& body, ConfigStore& config)
{
    try {
        return dispatch(body, config);
    } catch (const std::exception& e) {
        // RequestError messages and errors raised by ConfigStore or the database clients all
        // become "errmsg". dump() replaces invalid UTF-8, so building this reply cannot throw on
        // such bytes.
        return failure(e.what());
    } catch (...) {
        return failure("服务器内部错误");
    }
}

} // namespace trelnode
