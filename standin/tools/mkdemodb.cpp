// Build step: writes the small SQLite database shipped as bin/treldb.sqlite3.
// Usage: trelnode_mkdemodb FILE

#include "ServerDatabase.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

// Creates a fresh SQLite file at the single path argument, runs the ServerDatabase schema followed
// by one seeded message row in one sqlite3_exec call, and exits 0. A wrong argument count exits 2.
// An open or SQL failure prints to stderr and exits 1.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // Deletes any earlier file first, so each run starts from an empty database instead of adding
    // to an old one.
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "cannot open");
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to
        // be closed.
        sqlite3_close(db);
        return 1;
    }
    const std::string sql = std::string(trelnode::ServerDatabase::schema())
        + "INSERT INTO messages(sender, receiver, body, sent_at)"
          " VALUES('系统', '全体', '欢迎使用岚拓网格服务器！', '2023-08-13 14:05:00');";
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        // Deletes the half-written file, so a failed run leaves no partial database behind.
        std::remove(path.c_str());
        return 1;
    }
    sqlite3_close(db);
    return 0;
}
