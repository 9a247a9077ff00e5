#pragma once

#include <string>

struct sqlite3;

namespace trelnode {

// The server's own SQLite database (treldb.sqlite3 in the server data folder). It stays open for
// writing while the server runs: a write transaction is held from start to close(), as a server
// with pending work would, so the file is really in use until the server ends.
class ServerDatabase
{
public:
    // Creates the file and the tables when missing, records the start. Throws std::runtime_error.
    explicit ServerDatabase(const std::string& path);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    // Records the stop, commits and closes. Returns an empty text or the reason of a failure.
    std::string close();

    // The tables of a server database; running it twice is harmless.
    static const char* schema();

private:
    void exec(const char* sql);

    sqlite3* m_db = nullptr;
    std::string m_path;
};

} // namespace trelnode
