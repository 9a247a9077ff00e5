// Runs the built trelnode in a temporary installation (root/bin/trelnode, root/app/lua/...) with
// its server data folder in a temporary ALLUSERSPROFILE, and talks to it over HTTP. The database
// requests go to the real PostgreSQL and MariaDB that scripts/dbservices.sh starts.

#include "DbTestConfig.h"
#include "LuaConfig.h"
#include "StandinProcess.h"
#include "TestSupport.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using nlohmann::json;
using trel::test::canConnect;
using trel::test::dropDatabase;
using trel::test::freePort;
using trel::test::luaField;
using trel::test::readFile;
using trel::test::StandinProcess;
using trel::test::TempDir;
using trel::test::writeFile;
using trelnode::LuaValue;
namespace db = trel::test::db;

namespace {

// A temporary installation with its own copy of trelnode (the server finds its root through
// its own executable's path) and a server data folder of its own.
class Installation
{
public:
    // Installs the executable into bin, makes the profile folder that serves as the server's data
    // root, and writes the start script that startArgs names.
    Installation()
    {
        StandinProcess::install(bin());
        fs::create_directories(profile());
        writeFile(m_dir.file("app/lua/libs/start.lua"), "-- start script\n");
    }

    std::string root() const { return m_dir.path(); }
    std::string bin() const { return m_dir.file("bin"); }
    std::string profile() const { return m_dir.file("profile"); }
    std::string configFile() const { return m_dir.file("app/lua/trelconfig.lua"); }
    // The server keeps its SQLite database under trelgridserver inside the profile folder handed
    // to the process.
    std::string databaseFile() const { return profile() + "/trelgridserver/treldb.sqlite3"; }
    std::string logFile() const { return m_dir.file("trelnode.log"); }
    std::string file(const std::string& relative) const { return m_dir.file(relative); }

private:
    TempDir m_dir;
};

// One running trelnode in the installation, ended at the end of the scope unless the test ended it.
class Server : public StandinProcess
{
public:
    // Passes the installation's bin, profile and log paths to StandinProcess along with the start
    // arguments.
    Server(const Installation& inst, std::vector<std::string> args)
        : StandinProcess(inst.bin(), inst.profile(), inst.logFile(), std::move(args))
    {
    }
};

// The inner request is serialized and sent as the string value of "data", so the JSON is encoded
// twice; for example {"a":1} becomes {"data":"{\"a\":1}"}.
std::string envelope(const json& inner)
{
    return json {{"data", inner.dump()}}.dump();
}

// A transport failure returns an object without "code", and invalid JSON parses to a discarded
// value instead of throwing. Either way code() then yields -1, so the failing expectation shows
// the reply.
json post(int webport, const std::string& body)
{
    httplib::Client client("127.0.0.1", webport);
    // The 30 s read timeout leaves room for requests that wait on a database server.
    client.set_read_timeout(30, 0);
    const auto res = client.Post("/route.lua", body, "application/json");
    if (!res) {
        return json {{"transport error", httplib::to_string(res.error())}};
    }
    return json::parse(res->body, nullptr, false);
}

// createdatabase takes its name under "newdatabase" and the other functions under "database". A
// port of -1 picks the PostgreSQL or MariaDB port by type; an explicit value such as 1 or 70000 is
// sent as given.
json dbRequest(const char* function,
               const std::string& type,
               const std::string& database,
               const std::string& password = db::Password,
               long long port = -1)
{
    const bool pg = type == "psql";
    return json {{"functionname", function},
                 {"modulename", "manage"},
                 {"databasestype", type},
                 {std::string(function) == "createdatabase" ? "newdatabase" : "database", database},
                 {"user", db::User},
                 {"password", password},
                 {"server", db::Host},
                 {"port", port >= 0 ? port : (pg ? db::PostgresPort : db::MariaDbPort)}};
}

// Returns -1 when "code" is missing or not an integer, so neither 0 nor 1 is matched by accident.
int code(const json& reply)
{
    return reply.is_object() && reply.contains("code") && reply["code"].is_number_integer() ? reply["code"].get<int>()
                                                                                            : -1;
}

std::string errmsg(const json& reply)
{
    return reply.is_object() && reply.contains("errmsg") && reply["errmsg"].is_string()
        ? reply["errmsg"].get<std::string>()
        : std::string();
}

// The two placeholders tell apart a reply without a data object and a data object without a string
// "msg".
std::string msg(const json& reply)
{
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) {
        return "(no data)";
    }
    const json& data = reply["data"];
    return data.contains("msg") && data["msg"].is_string() ? data["msg"].get<std::string>() : "(no msg)";
}

// Direct access to the database servers, to see what the server did and to clean up.
bool databaseExists(const std::string& type, const std::string& name)
{
    // If the connection fails, the query result is not PGRES_TUPLES_OK, so the answer is false
    // rather than a crash in the checks.
    if (type == "psql") {
        const std::string info = "host=" + std::string(db::Host) + " port=" + std::to_string(db::PostgresPort)
            + " user=" + db::User + " password=" + db::Password + " dbname=postgres connect_timeout=5";
        PGconn* conn = PQconnectdb(info.c_str());
        const char* params[] = {name.c_str()};
        PGresult* res = PQexecParams(
            conn, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params, nullptr, nullptr, 0);
        const bool exists = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
        PQclear(res);
        PQfinish(conn);
        return exists;
    }
    // Connects without a default database; the name exists only if the schema query returns
    // exactly one row.
    MYSQL* my = mysql_init(nullptr);
    bool exists = false;
    if (mysql_real_connect(my, db::Host, db::User, db::Password, nullptr, db::MariaDbPort, nullptr, 0)) {
        const std::string sql = "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'";
        if (mysql_query(my, sql.c_str()) == 0) {
            MYSQL_RES* res = mysql_store_result(my);
            exists = res && mysql_num_rows(res) == 1;
            mysql_free_result(res);
        }
    }
    mysql_close(my);
    return exists;
}

// Registers the MariaDB library environment once, during static initialization; Google Test takes
// ownership, and the pointer is kept only so the call is made.
const auto* const mariaDbLibrary = ::testing::AddGlobalTestEnvironment(new trel::test::MariaDbLibrary);

class Trelnode : public ::testing::Test
{
protected:
    // Takes two free ports, starts the server, and waits for the web port to serve; if it never
    // does, the server's log is printed.
    void SetUp() override
    {
        webport = freePort();
        port = freePort();
        server = std::make_unique<Server>(inst, startArgs());
        ASSERT_TRUE(server->waitUntilServing(webport)) << server->log();
    }

    // These are the arguments every fixture start uses, so a restart binds the same two ports
    // again.
    std::vector<std::string> startArgs() const
    {
        return {"run",
                "../app/lua/libs/start.lua",
                "webport=" + std::to_string(webport),
                "port=" + std::to_string(port),
                "webworkcount=1000",
                "administrator"};
    }

    json request(const json& inner) { return post(webport, envelope(inner)); }

    // Parses trelconfig.lua into a Lua value that luaField reads by dotted key.
    LuaValue config() const { return trelnode::parseLuaConfig(readFile(inst.configFile())); }

    Installation inst;
    int webport = 0;
    int port = 0;
    std::unique_ptr<Server> server;
};

// Checks the front and admin pages, that the business port accepts connections, and that the
// database file is held open by the running process.
TEST_F(Trelnode, ServesPagesBusinessPortAndHoldsItsDatabase)
{
    httplib::Client client("127.0.0.1", webport);
    const auto front = client.Get("/");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->status, 200);
    EXPECT_NE(front->get_header_value("Content-Type").find("charset=utf-8"), std::string::npos);
    EXPECT_NE(front->body.find("岚拓网格服务器"), std::string::npos);
    EXPECT_NE(front->body.find("#/index"), std::string::npos);
    EXPECT_NE(front->body.find("#/pc/message"), std::string::npos);
    const auto admin = client.Get("/admin.html");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->status, 200);
    EXPECT_NE(admin->body.find("管理"), std::string::npos);

    EXPECT_TRUE(canConnect(port));

    // The database file is open in the running server.
    bool open = false;
    // Each descriptor link in /proc/<pid>/fd is read with an error_code, so a link that cannot be
    // read is skipped instead of throwing.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd")) {
        std::error_code ec;
        open = open || fs::read_symlink(entry.path(), ec) == fs::path(inst.databaseFile());
    }
    EXPECT_TRUE(open) << inst.databaseFile();
}

// SIGTERM must end the server within 10 s with exit status 0; the time taken is printed.
// Afterwards the database must pass its integrity check and hold exactly a start row and a stop
// row.
TEST_F(Trelnode, EndsCleanlyOnSigtermAndSigint)
{
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_TRUE(server->exited(std::chrono::seconds(10))) << "still running 10 s after SIGTERM";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(ms.count()));
    ASSERT_TRUE(WIFEXITED(server->exitStatus())) << server->log();
    EXPECT_EQ(WEXITSTATUS(server->exitStatus()), 0) << server->log();

    // The database is intact and recorded the stop, so the held transaction was committed.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(inst.databaseFile().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> dbh(raw, &sqlite3_close);
    std::vector<std::string> rows;
    // A lambda without captures converts to the function pointer sqlite3_exec expects; it collects
    // the first column and writes NULL values as "NULL".
    auto collect = [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
        return 0;
    };
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA integrity_check", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, std::vector<std::string> {"ok"});
    rows.clear();
    ASSERT_EQ(sqlite3_exec(raw, "SELECT event FROM serverlog ORDER BY id", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, (std::vector<std::string> {"start", "stop"}));
    // The read-only handle is closed before the next server opens the same file.
    dbh.reset();

    // SIGINT ends it the same way; the existing database is reused.
    server = std::make_unique<Server>(inst, startArgs());
    // The second start reuses the existing database file and must serve again before SIGINT is
    // sent.
    ASSERT_TRUE(server->waitUntilServing(webport)) << server->log();
    ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
    ASSERT_TRUE(server->exited(std::chrono::seconds(10)));
    EXPECT_TRUE(WIFEXITED(server->exitStatus()) && WEXITSTATUS(server->exitStatus()) == 0) << server->log();
}

TEST_F(Trelnode, SettingsRequestsKeepEachOthersValuesAcrossRestarts)
{
    // A configuration with a field of the real server's that the stand-in does not know.
    writeFile(inst.configFile(), "return {\n    logdays = 30,\n    webport = 1,\n}\n");
    // Resetting first ends the old server before the new one binds the same ports; assigning
    // directly would construct the new server while the old one still held them.
    server.reset();
    server = std::make_unique<Server>(inst, startArgs());
    ASSERT_TRUE(server->waitUntilServing(webport)) << server->log();

    // The request must leave logdays, a field the request does not set, in the file.
    const json update = {{"functionname", "updateforsetini"},
                         {"modulename", "manage"},
                         {"serverip", "192.168.7.9"},
                         {"webport", 10506},
                         {"port", 10505},
                         {"maxfilesize", 256}};
    json reply = request(update);
    EXPECT_EQ(code(reply), 0) << reply;
    EXPECT_NE(msg(reply), "(no data)");

    // A path with non-ASCII characters and a blank checks that the path is stored and read back
    // verbatim.
    const std::string sqliteFile = inst.file("other/路径 with blank.sqlite3");
    fs::create_directories(inst.file("other"));
    // A copy of the server's own database gives setdataconfig a valid SQLite file to connect to.
    fs::copy_file(inst.databaseFile(), sqliteFile);
    reply = request(dbRequest("setdataconfig", "sqlite3", sqliteFile));
    EXPECT_EQ(code(reply), 0) << reply;
    EXPECT_EQ(msg(reply), "数据库配置已保存！");

    LuaValue cfg = config();
    EXPECT_EQ(luaField(cfg, "logdays"), "30");
    EXPECT_EQ(luaField(cfg, "serverip"), "192.168.7.9");
    EXPECT_EQ(luaField(cfg, "webport"), "10506");
    EXPECT_EQ(luaField(cfg, "port"), "10505");
    EXPECT_EQ(luaField(cfg, "maxfilesize"), "256");
    EXPECT_EQ(luaField(cfg, "database.type"), "sqlite3");
    EXPECT_EQ(luaField(cfg, "database.database"), sqliteFile);

    // A new server reads the file back: its next request keeps the other request's values.
    server.reset();
    server = std::make_unique<Server>(inst, startArgs());
    ASSERT_TRUE(server->waitUntilServing(webport)) << server->log();
    // After the restart, this request changes only the database section; serverip and maxfilesize
    // must survive from the file.
    reply = request(dbRequest("setdataconfig", "psql", "postgres"));
    EXPECT_EQ(code(reply), 0) << reply;
    cfg = config();
    EXPECT_EQ(luaField(cfg, "serverip"), "192.168.7.9");
    EXPECT_EQ(luaField(cfg, "maxfilesize"), "256");
    EXPECT_EQ(luaField(cfg, "database.type"), "psql");
    EXPECT_EQ(luaField(cfg, "database.server"), db::Host);
    EXPECT_EQ(luaField(cfg, "database.port"), std::to_string(db::PostgresPort));
    EXPECT_EQ(luaField(cfg, "database.password"), db::Password);

    // A connection that fails is not stored.
    const std::string before = readFile(inst.configFile());
    // A wrong password to MariaDB must fail with the driver's reason in errmsg and in the message,
    // and the file must stay byte-identical.
    reply = request(dbRequest("setdataconfig", "mysql", "", "wrong-password"));
    EXPECT_EQ(code(reply), 1) << reply;
    EXPECT_NE(errmsg(reply).find("Access denied"), std::string::npos) << reply;
    EXPECT_EQ(msg(reply), "数据库连接失败！失败原因：" + errmsg(reply));
    EXPECT_EQ(readFile(inst.configFile()), before);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(inst.file("app/lua")), fs::directory_iterator()), 2);
}

// Each case sends testdbconfig and expects code 0 with the success message, or code 1 with a given
// fragment in errmsg.
TEST_F(Trelnode, TestsRealConnections)
{
    const std::string sqliteFile = inst.databaseFile();
    const std::string notADatabase = inst.file("app/lua/libs/start.lua");
    const std::string missingFile = inst.file("nowhere/absent.sqlite3");
    struct Case
    {
        json inner;
        int code;
        std::string inErrmsg;
    };
    // Port 1 fails to connect, port 70000 is out of range and must be named in the error, oracle
    // is an unknown type, and a non-database file and a missing path fail for SQLite.
    const Case cases[] = {
        {dbRequest("testdbconfig", "psql", "postgres"), 0, ""},
        {dbRequest("testdbconfig", "psql", "postgres", "wrong-password"), 1, "password authentication failed"},
        {dbRequest("testdbconfig", "psql", "no_such_database_here"), 1, "no_such_database_here"},
        {dbRequest("testdbconfig", "mysql", "mysql"), 0, ""},
        {dbRequest("testdbconfig", "mysql", ""), 0, ""},
        {dbRequest("testdbconfig", "mysql", "mysql", "wrong-password"), 1, "Access denied"},
        {dbRequest("testdbconfig", "mysql", "mysql", db::Password, 1), 1, "connect"},
        {dbRequest("testdbconfig", "sqlite3", sqliteFile), 0, ""},
        {dbRequest("testdbconfig", "sqlite3", notADatabase), 1, "not a database"},
        {dbRequest("testdbconfig", "sqlite3", missingFile), 1, "absent.sqlite3"},
        {dbRequest("testdbconfig", "oracle", "x"), 1, "oracle"},
        {dbRequest("testdbconfig", "psql", "postgres", db::Password, 70000), 1, "70000"},
    };
    for (const Case& c : cases) {
        const json reply = request(c.inner);
        EXPECT_EQ(code(reply), c.code) << c.inner << " -> " << reply;
        if (c.code == 0) {
            EXPECT_EQ(msg(reply), "数据库连接成功！") << reply;
        } else {
            EXPECT_NE(errmsg(reply).find(c.inErrmsg), std::string::npos) << c.inner << " -> " << reply;
        }
    }
    // Testing a missing SQLite path must not create the file.
    EXPECT_FALSE(fs::exists(missingFile));
}

// The process id and a clock count modulo 10^9 make the name unlikely to collide between runs, and
// it stays a valid database name.
TEST_F(Trelnode, CreatesDatabasesOnBothServers)
{
    const std::string name = "trel_test_" + std::to_string(::getpid()) + "_"
        + std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000);
    for (const std::string type : {"psql", "mysql"}) {
        SCOPED_TRACE(type);
        // The destructor runs when each loop iteration ends, so the test database is dropped
        // whether or not the expectations pass.
        struct DropAtEnd
        {
            std::string type, name;
            ~DropAtEnd() { dropDatabase(type, name); }
        } dropAtEnd {type, name};

        json reply = request(dbRequest("createdatabase", type, name));
        EXPECT_EQ(code(reply), 0) << reply;
        EXPECT_EQ(msg(reply), "数据库创建成功！");
        EXPECT_TRUE(databaseExists(type, name));

        // A second create with the same name fails, and "exists" appears in errmsg.
        reply = request(dbRequest("createdatabase", type, name));
        EXPECT_EQ(code(reply), 1) << reply;
        EXPECT_NE(errmsg(reply).find("exists"), std::string::npos) << reply;
        // The manager shows only "data"."msg" for this request, so the reason travels there too.
        EXPECT_EQ(msg(reply), "创建数据库失败！失败原因：" + errmsg(reply));

        // A wrong password must also fail, with some reason given.
        reply = request(dbRequest("createdatabase", type, name + "_x", "wrong-password"));
        EXPECT_EQ(code(reply), 1) << reply;
        EXPECT_FALSE(errmsg(reply).empty());

        // A non-ASCII name, a leading digit, a hyphen, a name with quotes and semicolons, and an
        // empty name are all refused with the same invalid-name message.
        for (const std::string bad : {"数据库", "1abc", "a-b", "x\"; DROP DATABASE postgres; --", ""}) {
            reply = request(dbRequest("createdatabase", type, bad));
            EXPECT_EQ(code(reply), 1) << bad << " -> " << reply;
            EXPECT_NE(errmsg(reply).find("数据库名无效"), std::string::npos) << reply;
        }
    }
    // createdatabase is refused for sqlite3.
    const json reply = request(dbRequest("createdatabase", "sqlite3", "treldb"));
    EXPECT_EQ(code(reply), 1) << reply;
    EXPECT_FALSE(errmsg(reply).empty());
}

TEST_F(Trelnode, AnswersMalformedRequestsWithAnError)
{
    // The bodies are: empty, not JSON, an array, an object without data, data that is not JSON,
    // inner JSON with an unescaped quote, no function name, an unknown function, a wrong module, a
    // missing maxfilesize, webport as a string, missing credentials, and a fractional port.
    const std::string cases[] = {
        "",
        "garbage",
        "[1,2]",
        "{}",
        R"({"data":"not json"})",
        R"({"data":"{\"functionname\":\"testdbconfig\",\"modulename\":\"manage\",\"databasestype\":\"psql\",\"database\":\"a\"b\"}"})",
        envelope({{"modulename", "manage"}}),
        envelope({{"functionname", "nosuchfunction"}, {"modulename", "manage"}}),
        envelope({{"functionname", "updateforsetini"}, {"modulename", "other"}}),
        envelope({{"functionname", "updateforsetini"},
                  {"modulename", "manage"},
                  {"serverip", "a"},
                  {"webport", 1},
                  {"port", 2}}),
        envelope({{"functionname", "updateforsetini"},
                  {"modulename", "manage"},
                  {"serverip", "a"},
                  {"webport", "10506"},
                  {"port", 2},
                  {"maxfilesize", 3}}),
        envelope({{"functionname", "testdbconfig"}, {"modulename", "manage"}, {"databasestype", "psql"}}),
        envelope({{"functionname", "createdatabase"},
                  {"modulename", "manage"},
                  {"databasestype", "psql"},
                  {"newdatabase", "x"},
                  {"user", "u"},
                  {"password", "p"},
                  {"server", "s"},
                  {"port", 1.5}}),
    };
    for (const std::string& body : cases) {
        const json reply = post(webport, body);
        EXPECT_EQ(code(reply), 1) << body << " -> " << reply;
        EXPECT_FALSE(errmsg(reply).empty()) << body << " -> " << reply;
    }
    // None of these requests may write the configuration file.
    EXPECT_FALSE(fs::exists(inst.configFile()));
    // A zero wait checks at once that the server is still running after all malformed requests.
    EXPECT_FALSE(server->exited(std::chrono::milliseconds(0))) << server->log();
}

TEST_F(Trelnode, ServesUploadedFilesButNoLinkOutOfTheirFolder)
{
    writeFile(inst.file("app/html/file/欢迎.txt"), "欢迎");
    writeFile(inst.file("app/html/file/images/logo.svg"), "<svg/>");
    writeFile(inst.file("secret/password.txt"), "secret");
    // Links pointing out of the folder to a file and to a folder, plus a relative link that stays
    // inside, are all planted in the served folder.
    fs::create_symlink(inst.file("secret/password.txt"), inst.file("app/html/file/out.txt"));
    fs::create_symlink(inst.file("secret"), inst.file("app/html/file/outfolder"));
    fs::create_symlink("欢迎.txt", inst.file("app/html/file/inside.txt"));

    struct Case
    {
        const char* path;
        int status;
        const char* body;
    };
    // The first path is the percent-encoded UTF-8 file name. Plain ../ and encoded %2E%2E climbs
    // must not escape, and the folder itself is not served.
    const Case cases[] = {
        {"/file/%E6%AC%A2%E8%BF%8E.txt", 200, "欢迎"},
        {"/file/images/logo.svg", 200, "<svg/>"},
        {"/file/out.txt", 404, ""},
        {"/file/outfolder/password.txt", 404, ""},
        // A link is refused even when it stays inside: only the folder's own files are served.
        {"/file/inside.txt", 404, ""},
        {"/file/../../secret/password.txt", 404, ""},
        {"/file/images/%2E%2E/%2E%2E/%2E%2E/secret/password.txt", 404, ""},
        {"/file/images", 404, ""},
    };
    httplib::Client client("127.0.0.1", webport);
    for (const Case& c : cases) {
        const auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body) << c.path;
        } else {
            // Refused answers are checked for the planted file's text so that no content leaks.
            EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.path;
        }
    }
}

// A folder at 0775 without setgid counts as not shared and gives 0600. An existing file at 0644
// loses only the others' bit and becomes 0640. A file at 0660 in a setgid folder keeps 0660.
TEST_F(Trelnode, WritesItsConfigurationClosedToOthers)
{
    // The file holds the database password.
    struct Case
    {
        mode_t folderMode;
        int existingMode; // -1: no file yet
        mode_t expected;
    };
    const Case cases[] = {
        {0755, -1, 0600}, // the server's own folder: only its user
        {02770, -1, 0660}, // a folder shared by a group: the group too
        {0775, -1, 0600}, // group-writable but not setgid: not shared
        {0755, 0644, 0640}, // left readable by others before: no longer
        {02770, 0660, 0660},
    };
    const std::string folder = inst.file("app/lua");
    for (const Case& c : cases) {
        // Removes any file left by the previous case; a missing file is not an error here.
        fs::remove(inst.configFile());
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        if (c.existingMode >= 0) {
            writeFile(inst.configFile(), "return {\n}\n");
            ASSERT_EQ(::chmod(inst.configFile().c_str(), static_cast<mode_t>(c.existingMode)), 0);
        }
        const json reply = request({{"functionname", "updateforsetini"},
                                    {"modulename", "manage"},
                                    {"serverip", "192.168.7.9"},
                                    {"webport", 10506},
                                    {"port", 10505},
                                    {"maxfilesize", 128}});
        EXPECT_EQ(code(reply), 0) << reply;
        struct stat st
        {
        };
        ASSERT_EQ(::stat(inst.configFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected)
            << "folder " << std::oct << c.folderMode << ", file before " << c.existingMode;
        EXPECT_EQ(luaField(config(), "serverip"), "192.168.7.9");
    }
}

// Arguments to start with, the exit status expected, and a fragment expected in the log.
struct RefusedStart
{
    std::vector<std::string> args;
    int exitCode;
    std::string inLog;
};

// The busy socket listens on a kernel-chosen port on all addresses, so that port is taken.
// Argument errors must exit with 2 and busy ports with 1, each naming the cause in the log.
TEST(TrelnodeStart, RefusesBadArgumentsAndBusyPorts)
{
    Installation inst;
    const int webport = freePort();
    const int port = freePort();
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string busyPort = std::to_string(ntohs(addr.sin_port));

    const RefusedStart cases[] = {
        {{"--version"}, 2, "unknown argument \"--version\""},
        {{"webport=http"}, 2, "webport=http"},
        {{"run"}, 2, "run"},
        {{"webport=" + busyPort, "port=" + std::to_string(port), "administrator"}, 1, "web port " + busyPort},
        {{"webport=" + std::to_string(webport), "port=" + busyPort, "administrator"}, 1, "business port " + busyPort},
    };
    for (const RefusedStart& c : cases) {
        // The log is removed so each case's log holds only its own run.
        fs::remove(inst.logFile());
        Server server(inst, c.args);
        // Each refused start must end by itself within 20 s with a normal exit.
        ASSERT_TRUE(server.exited(std::chrono::seconds(20))) << c.args[0];
        ASSERT_TRUE(WIFEXITED(server.exitStatus())) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(server.exitStatus()), c.exitCode) << c.args[0] << ": " << server.log();
        EXPECT_NE(server.log().find(c.inLog), std::string::npos) << server.log();
    }
    ::close(busy);
}

} // namespace
