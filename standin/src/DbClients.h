#pragma once

#include <string>

// Real connections to the databases the administrator configures: a SQLite file, PostgreSQL
// through libpq, MySQL/MariaDB through MariaDB Connector/C. Every call opens its own connection
// and closes it before returning, so the calls are safe from any thread.
namespace trelnode {

struct DbParams
{
    std::string type; // "sqlite3", "mysql" or "psql"
    std::string database; // database name, or the SQLite file's path
    std::string user;
    std::string password;
    std::string server;
    long long port = 0; // 0: the client library's default port
};

struct DbResult
{
    bool ok = false;
    std::string error; // the driver's own text when !ok
};

// Seconds a connection attempt to a database server may take.
inline constexpr int ConnectTimeoutSeconds = 5;

// Connects (SQLite: opens an existing file read-only and reads its schema) and runs a trivial query.
DbResult testConnection(const DbParams& params);

// Creates the database `name` on the server of `params` ("psql" connects to the maintenance
// database "postgres"; params.database is not used). Refuses names that are not plain identifiers.
DbResult createDatabase(const DbParams& params, const std::string& name);

// [A-Za-z_][A-Za-z0-9_]{0,62}: safe to quote into SQL on both servers and within both name limits.
bool isPlainIdentifier(const std::string& name);

// Once per process, before any thread uses MariaDB Connector/C, and once at the end.
void initDatabaseClients();
void endDatabaseClients();

} // namespace trelnode
