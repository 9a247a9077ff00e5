/*
 * Tests and creates databases for three kinds: a SQLite file, PostgreSQL and MySQL. Each public
 * call picks a per-type helper from params.type. Every connection is held by a unique_ptr with the
 * library's own close function, so each return path closes it. Driver error texts are trimmed into
 * a DbResult. The port range is checked before any server connection, and createDatabase vets the
 * name before quoting it into SQL.
 */
#include "DbClients.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace trelnode {

namespace {

// Driver texts end in a newline or blanks; the reply shows them inside a sentence.
std::string trimmed(std::string s)
{
    // Only the end is trimmed, so inner newlines stay; e.g. "timeout \n" becomes "timeout".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

DbResult failure(std::string text)
{
    return {false, trimmed(std::move(text))};
}

DbResult testSqlite(const DbParams& p)
{
    if (p.database.empty()) {
        return failure("未指定SQLite数据库文件");
    }
    struct stat st
    {
    };
    // Checked before opening, so a missing path reports errno's text and a folder is refused by
    // name.
    if (::stat(p.database.c_str(), &st) != 0) {
        return failure("无法打开数据库文件" + p.database + "：" + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return failure(p.database + "不是文件");
    }
    sqlite3* raw = nullptr;
    // Opened read-only without the create flag, so the test never creates or changes the file.
    int rc = sqlite3_open_v2(p.database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // A handle can come back even when opening failed; owning it at once closes it on the error
    // path below too.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) {
        return failure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    // A locked database is retried for up to 5000 ms (5 s × 1000) instead of failing at once.
    sqlite3_busy_timeout(raw, ConnectTimeoutSeconds * 1000);
    // Reading the schema is what tells a database from any other file.
    char* err = nullptr;
    rc = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master; SELECT 1;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message belongs to SQLite and must go back through sqlite3_free, so its text is
        // copied first.
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return failure(text);
    }
    return {true, {}};
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConn connectPostgres(const DbParams& p, const std::string& dbname)
{
    // Port 0 becomes an empty value, which libpq treats as not given, so its default port applies.
    const std::string port = p.port > 0 ? std::to_string(p.port) : std::string();
    const std::string timeout = std::to_string(ConnectTimeoutSeconds);
    const char* keys[] = {"host",
                          "port",
                          "user",
                          "password",
                          "dbname",
                          "connect_timeout",
                          "client_encoding",
                          "application_name",
                          nullptr};
    const char* values[] = {p.server.c_str(),
                            port.c_str(),
                            p.user.c_str(),
                            p.password.c_str(),
                            dbname.c_str(),
                            timeout.c_str(),
                            "UTF8",
                            "trelnode",
                            nullptr};
    // The trailing 0 keeps libpq from expanding dbname as a connection string. A null result means
    // allocation failed.
    return PgConn(PQconnectdbParams(keys, values, 0), &PQfinish);
}

DbResult testPostgres(const DbParams& p)
{
    PgConn conn = connectPostgres(p, p.database);
    if (!conn) {
        return failure("内存不足");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return failure(PQerrorMessage(conn.get()));
    }
    // A null result from PQexec also fails the status check below.
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        return failure(PQerrorMessage(conn.get()));
    }
    return {true, {}};
}

using MyConn = std::unique_ptr<MYSQL, decltype(&mysql_close)>;

// Empty `dbname` connects without selecting a database.
DbResult connectMysql(MYSQL* my, const DbParams& p, const std::string& dbname)
{
    const unsigned int timeout = ConnectTimeoutSeconds;
    // The same 5 s limit is set for connecting, reading and writing, so a silent server cannot
    // hold the call.
    mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(my, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(my, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Zero (or anything outside 1..65535) is passed as 0, which the client library reads as its
    // default port.
    const unsigned int port = p.port > 0 && p.port <= 65535 ? static_cast<unsigned int>(p.port) : 0;
    // A null host lets the library use its local default, and a null dbname selects no database.
    if (!mysql_real_connect(my,
                            p.server.empty() ? nullptr : p.server.c_str(),
                            p.user.c_str(),
                            p.password.c_str(),
                            dbname.empty() ? nullptr : dbname.c_str(),
                            port,
                            nullptr,
                            0)) {
        return failure(mysql_error(my));
    }
    return {true, {}};
}

DbResult testMysql(const DbParams& p)
{
    MyConn my(mysql_init(nullptr), &mysql_close);
    if (!my) {
        return failure("内存不足");
    }
    DbResult r = connectMysql(my.get(), p, p.database);
    if (!r.ok) {
        return r;
    }
    if (mysql_query(my.get(), "SELECT 1") != 0) {
        return failure(mysql_error(my.get()));
    }
    // Any result set is fetched and freed, so the connection holds nothing unread when it is
    // closed.
    if (MYSQL_RES* res = mysql_store_result(my.get())) {
        mysql_free_result(res);
    }
    return {true, {}};
}

bool portInRange(long long port)
{
    // 0 is allowed because it means "default port"; e.g. -1 and 70000 fail.
    return port >= 0 && port <= 65535;
}

} // namespace

bool isPlainIdentifier(const std::string& name)
{
    if (name.empty() || name.size() > 63) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit is allowed only after the first character: "shop_2" passes, while "2shop" and
        // "my-db" fail.
        if (!letter && !(digit && i > 0)) {
            return false;
        }
    }
    return true;
}

DbResult testConnection(const DbParams& params)
{
    // SQLite is handled before the port check, because a file path has no port.
    if (params.type == "sqlite3") {
        return testSqlite(params);
    }
    if (!portInRange(params.port)) {
        return failure("端口号超出范围：" + std::to_string(params.port));
    }
    if (params.type == "psql") {
        return testPostgres(params);
    }
    if (params.type == "mysql") {
        return testMysql(params);
    }
    return failure("不支持的数据库类型：" + params.type);
}

DbResult createDatabase(const DbParams& params, const std::string& name)
{
    if (params.type == "sqlite3") {
        return failure("SQLite数据库是一个文件，不能在数据库服务器上创建");
    }
    if (params.type != "psql" && params.type != "mysql") {
        return failure("不支持的数据库类型：" + params.type);
    }
    // Checked before the name is pasted into SQL text below, so only plain identifiers ever reach
    // a query.
    if (!isPlainIdentifier(name)) {
        return failure("数据库名无效：" + name + "（只能包含字母、数字和下划线，以字母或下划线开头，最长63个字符）");
    }
    if (!portInRange(params.port)) {
        return failure("端口号超出范围：" + std::to_string(params.port));
    }
    if (params.type == "psql") {
        // Connects to "postgres" because the database being created does not exist yet.
        PgConn conn = connectPostgres(params, "postgres");
        if (!conn) {
            return failure("内存不足");
        }
        if (PQstatus(conn.get()) != CONNECTION_OK) {
            return failure(PQerrorMessage(conn.get()));
        }
        // Double quotes keep the name's letter case on PostgreSQL.
        const std::string sql = "CREATE DATABASE \"" + name + "\"";
        std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
            return failure(PQerrorMessage(conn.get()));
        }
        return {true, {}};
    }
    MyConn my(mysql_init(nullptr), &mysql_close);
    if (!my) {
        return failure("内存不足");
    }
    // The empty dbname connects without choosing a database, since the target does not exist yet.
    DbResult r = connectMysql(my.get(), params, {});
    if (!r.ok) {
        return r;
    }
    const std::string sql = "CREATE DATABASE `" + name + "`";
    if (mysql_query(my.get(), sql.c_str()) != 0) {
        return failure(mysql_error(my.get()));
    }
    return {true, {}};
}

void initDatabaseClients()
{
    // Called before other threads start, so the library's global setup does not happen implicitly
    // in a first mysql_init racing another thread.
    mysql_library_init(0, nullptr, nullptr);
}

void endDatabaseClients()
{
    // Releases the library's global state; no MySQL connection may be used after this.
    mysql_library_end();
}

} // namespace trelnode
