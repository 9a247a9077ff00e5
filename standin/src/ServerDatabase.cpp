/*
 * Opens or creates the SQLite file, applies the schema, and logs a 'start' row. It then leaves an
 * immediate write transaction open until close(), which logs 'stop', commits and closes. The
 * destructor calls close(), so a database that was never closed explicitly is still committed.
 */
#include "ServerDatabase.h"

#include <sqlite3.h>

#include <stdexcept>

namespace trelnode {

const char* ServerDatabase::schema()
{
    return "CREATE TABLE IF NOT EXISTS messages ("
           " id INTEGER PRIMARY KEY, sender TEXT NOT NULL, receiver TEXT NOT NULL, body TEXT NOT NULL,"
           " sent_at TEXT NOT NULL DEFAULT (datetime('now')));"
           "CREATE TABLE IF NOT EXISTS serverlog ("
           " id INTEGER PRIMARY KEY, event TEXT NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now')));";
}

ServerDatabase::ServerDatabase(const std::string& path)
    : m_path(path)
{
    // SQLite opens its files with O_CLOEXEC.
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A failed open may still hand back a handle that carries the message and must be closed.
    // Without a handle, the text for the result code is used.
    if (rc != SQLITE_OK) {
        std::string reason = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("cannot open " + path + ": " + reason);
    }
    // With this timeout, exec waits up to 2000 ms for another connection's lock before failing.
    sqlite3_busy_timeout(m_db, 2000);
    try {
        exec(schema());
        exec("INSERT INTO serverlog(event) VALUES('start')");
        // BEGIN IMMEDIATE comes last, so the start row and the schema are committed on their own.
        // Only the later stop row lies inside the held transaction.
        exec("BEGIN IMMEDIATE");
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

ServerDatabase::~ServerDatabase()
{
    close();
}

void ServerDatabase::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string reason = err ? err : sqlite3_errmsg(m_db);
        sqlite3_free(err);
        throw std::runtime_error(m_path + ": " + reason);
    }
}

std::string ServerDatabase::close()
{
    if (!m_db) {
        return {};
    }
    std::string problem;
    try {
        exec("INSERT INTO serverlog(event) VALUES('stop')");
        exec("COMMIT");
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // A close error is kept only when no exec failure was recorded first. m_db is cleared either
    // way, so a second close(), such as the destructor's, returns an empty text.
    if (sqlite3_close(m_db) != SQLITE_OK && problem.empty()) {
        problem = m_path + ": " + sqlite3_errmsg(m_db);
    }
    m_db = nullptr;
    return problem;
}

} // namespace trelnode
