// Drives the settings dialogs' handlers against the built stand-in server (a temporary
// installation with its own copy of trelnode), which really connects to the PostgreSQL and
// MariaDB that scripts/dbservices.sh starts.

#include "DbTestConfig.h"
#include "DialogFixture.h"
#include "LuaConfig.h"
#include "QtPrinting.h"
#include "config/FrmDbPWSetting.h"
#include "config/USetUp.h"
#include "shell/TSetupIni.h"

#include <libpq-fe.h>
#include <mysql.h>

#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The spawned trelnode gets this process's environment, which by then includes the ALLUSERSPROFILE
// set in SetUp.
extern char** environ;

namespace fs = std::filesystem;
namespace db = trel::test::db;
using trel::ui::TFrm_DbPWSetting;

namespace {

// The zero-initialised address has port 0, so bind lets the kernel pick a free loopback port, and
// getsockname reads back which one. The socket is then closed so the spawned trelnode can bind
// that port itself.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

// Makes one connection attempt to the loopback port and reports whether anything accepted it.
// SetUp calls it repeatedly while waiting for trelnode's web port to open.
bool canConnect(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// Connects to PostgreSQL's "postgres" database, or to MariaDB with no default database, and drops
// the named database if it exists. The name is quoted with double quotes or backticks. Errors and
// query results are ignored, so dropping a database that was never created does nothing.
void dropDatabase(const std::string& type, const std::string& name)
{
    if (type == "psql") {
        const std::string info = "host=" + std::string(db::Host) + " port=" + std::to_string(db::PostgresPort)
            + " user=" + db::User + " password=" + db::Password + " dbname=postgres connect_timeout=5";
        PGconn* conn = PQconnectdb(info.c_str());
        PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS \"" + name + "\"").c_str()));
        PQfinish(conn);
        return;
    }
    MYSQL* my = mysql_init(nullptr);
    if (mysql_real_connect(my, db::Host, db::User, db::Password, nullptr, db::MariaDbPort, nullptr, 0)) {
        mysql_query(my, ("DROP DATABASE IF EXISTS `" + name + "`").c_str());
    }
    mysql_close(my);
}

// The MariaDB client library is initialised once before any test in the program and shut down
// after the last one.
struct MariaDbLibrary : ::testing::Environment
{
    void SetUp() override { mysql_library_init(0, nullptr, nullptr); }
    void TearDown() override { mysql_library_end(); }
};
// Registering during static initialisation makes googletest run this environment around every test
// in the binary.
const auto* const mariaDbLibrary = ::testing::AddGlobalTestEnvironment(new MariaDbLibrary);

// Walks a dotted path one table level at a time. For "database.type", the first pass finds
// "database" (start 0, dot 8) and the second finds "type" (start 9, dot npos, so substr takes the
// rest and the loop breaks). If any level is missing, v becomes null and "(absent)" is returned.
std::string luaField(const trelnode::LuaValue& table, const std::string& path)
{
    const trelnode::LuaValue* v = &table;
    size_t start = 0;
    while (v) {
        const size_t dot = path.find('.', start);
        v = v->find(path.substr(start, dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return v ? v->text : "(absent)";
}

// The manager's installation (<tmp>/install/bin/ with TrelSetup.ini) with a trelnode running in
// it the way the manager starts it: "trelnode webport=N port=M administrator" from bin/.
class WithStandIn : public trel::test::DialogTest
{
protected:
    // Order matters here: the base fixture provides dir and paths, the binary is copied before it
    // is spawned, and the ini must name the web port before any dialog reads it.
    void SetUp() override
    {
        DialogTest::SetUp();
        trel::config::setDefaultTransportForTesting(nullptr); // the real HTTP client
        const std::string bin = dir.file("install/bin");
        fs::copy_file(trel::test::binDir() + "/trelnode", bin + "/trelnode");
        fs::create_directories(dir.file("profile"));
        // Two separate free ports are taken. Only the web port is written to the ini, so the
        // dialogs reach the server through it; the other port is only passed on the command line.
        m_webport = freePort();
        const int port = freePort();
        writeIni("[PortSetup]\nserverip=127.0.0.1\nwebport=" + std::to_string(m_webport) + "\n");

        ::setenv("ALLUSERSPROFILE", dir.file("profile").c_str(), 1);
        std::vector<std::string> args = {
            bin + "/trelnode", "webport=" + std::to_string(m_webport), "port=" + std::to_string(port), "administrator"};
        // argv points into the strings held by args, so args must stay alive until posix_spawn
        // returns. The array must end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string log = dir.file("trelnode.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // trelnode runs from bin/, the way the manager starts it.
        posix_spawn_file_actions_addchdir_np(&actions, bin.c_str());
        // stdin is /dev/null, and stdout and stderr both go to the log, which is appended to and
        // printed if startup fails.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << std::strerror(rc);
        // Polls for up to 300 × 20 ms, about six seconds, until the web port accepts connections.
        for (int i = 0; i < 300 && !canConnect(m_webport); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(canConnect(m_webport)) << trel::test::readFile(log);
    }

    // m_pid is checked because a test that stops the server itself sets it to 0. Calling waitpid
    // reaps the child, so no zombie outlives the test.
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        DialogTest::TearDown();
    }

    // The database type is chosen by clicking the radio button named "RGDataType_<type>". Host and
    // user come from the shared test configuration.
    void fill(TFrm_DbPWSetting& dlg, int type, const QString& database, const QString& password, int port)
    {
        dlg.findChild<QRadioButton*>(QStringLiteral("RGDataType_%1").arg(type))->click();
        dlg.findChild<QLineEdit*>("edtServer")->setText(QString::fromLatin1(db::Host));
        dlg.findChild<QLineEdit*>("Edt_DbService")->setText(database);
        dlg.findChild<QLineEdit*>("Edt_DbUser")->setText(QString::fromLatin1(db::User));
        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText(password);
        dlg.findChild<QSpinBox*>("EdtUcPort")->setValue(port);
    }

    // Returns an empty string when no message box has been shown since the last reset.
    QString lastShown() const
    {
        const auto& shown = trel::ui::MessageBoxes::shown();
        return shown.empty() ? QString() : shown.back().text;
    }

    int m_webport = 0;
    pid_t m_pid = 0;
};

// existing names a database that a freshly started server already has, so the first connection
// test works before anything is created. word is the driver name expected in the ini and Lua
// files, and it also selects the server in dropDatabase.
struct DbServer
{
    int type;
    std::string word;
    int port;
    QString existing;
    QString rejection; // part of the server's reason for a wrong password
};

const DbServer Servers[] = {
    {TFrm_DbPWSetting::Psql, "psql", db::PostgresPort, "postgres", "password authentication failed"},
    {TFrm_DbPWSetting::MySql, "mysql", db::MariaDbPort, "mysql", "Access denied"},
};

} // namespace

TEST_F(WithStandIn, DatabaseDialogTestsCreatesAndSavesOnRealServers)
{
    const QString Connected = QStringLiteral("数据库连接成功！");
    for (const auto& s : Servers) {
        SCOPED_TRACE(s.word);
        // The process id in the name keeps concurrent runs against the same servers from
        // colliding.
        const std::string name = "trel_dlg_" + std::to_string(::getpid()) + "_" + s.word;
        // The destructor runs at the end of each loop pass, even after a failed expectation, so
        // every created database is dropped.
        struct DropAtEnd
        {
            std::string type, name;
            ~DropAtEnd() { dropDatabase(type, name); }
        } dropAtEnd {s.word, name};
        // Removes any database left behind by an earlier run that was killed before cleanup.
        dropDatabase(s.word, name);
        // Clearing the recorded messages makes lastShown reflect only this server's steps.
        trel::ui::MessageBoxes::reset();

        TFrm_DbPWSetting dlg(paths, nullptr);
        dlg.FormShow();
        fill(dlg, s.type, s.existing, QString::fromLatin1(db::Password), s.port);
        dlg.Btn_TestClick();
        EXPECT_EQ(lastShown(), Connected);

        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText("wrong-password");
        dlg.Btn_TestClick();
        EXPECT_TRUE(lastShown().startsWith(QStringLiteral("数据库连接失败！失败原因："))) << lastShown().toStdString();
        EXPECT_TRUE(lastShown().contains(s.rejection)) << lastShown().toStdString();

        // A new database: created, then present for the server's own connection test.
        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText(QString::fromLatin1(db::Password));
        dlg.findChild<QLineEdit*>("Edt_DbService")->setText(QString::fromStdString(name));
        dlg.BtnCreateDataClick();
        EXPECT_EQ(lastShown(), QStringLiteral("数据库创建成功！"));
        dlg.Btn_TestClick();
        EXPECT_EQ(lastShown(), Connected);

        // Saving: the settings file and the server's configuration both hold the choice.
        dlg.Btn_OKClick();
        EXPECT_EQ(lastShown(), QStringLiteral("数据库配置已保存！"));
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        trel::TSetupIni ini(paths.iniFileName());
        EXPECT_EQ(ini.ReadInteger("Dataset", "DataBaseType", -1), s.type);
        EXPECT_EQ(ini.ReadString("Dataset", "HostName", ""), db::Host);
        EXPECT_EQ(ini.ReadString("Dataset", "DataBase", ""), name);
        EXPECT_EQ(ini.ReadString("Dataset", "User_Name", ""), db::User);
        EXPECT_EQ(ini.ReadString("Dataset", "Password", ""), db::Password);
        EXPECT_EQ(ini.ReadInteger("Dataset", "JkPort", 0), s.port);
        EXPECT_EQ(ini.ReadString("Dataset", "DriverNam", ""), s.word);

        // The server, not the dialog, writes trelconfig.lua, so these checks show that the save
        // reached the running trelnode.
        const auto cfg = trelnode::parseLuaConfig(trel::test::readFile(dir.file("install/app/lua/trelconfig.lua")));
        EXPECT_EQ(luaField(cfg, "database.type"), s.word);
        EXPECT_EQ(luaField(cfg, "database.database"), name);
        EXPECT_EQ(luaField(cfg, "database.server"), db::Host);
        EXPECT_EQ(luaField(cfg, "database.user"), db::User);
        EXPECT_EQ(luaField(cfg, "database.password"), db::Password);
        // The Lua reader returns every value as text, so the port is compared as a string.
        EXPECT_EQ(luaField(cfg, "database.port"), std::to_string(s.port));
    }
}

TEST_F(WithStandIn, SavingAFailingConnectionShowsTheFailureAndStillCloses)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    fill(dlg, TFrm_DbPWSetting::Psql, "postgres", "wrong-password", db::PostgresPort);
    // Saving with a rejected password still closes the dialog as accepted and keeps the wrong
    // password in the ini.
    dlg.Btn_OKClick();
    // The stand-in refuses to store it without "data": the dialog says the connection failed.
    EXPECT_EQ(lastShown(), QStringLiteral("数据库连接失败！"));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(trel::TSetupIni(paths.iniFileName()).ReadString("Dataset", "Password", ""), "wrong-password");
}

TEST_F(WithStandIn, BaseSettingsPushReachesTheRunningServer)
{
    // The third constructor argument is a callable that returns an empty optional.
    trel::ui::TFrmSetUp dlg(paths, nullptr, [] { return std::optional<std::vector<std::string>>(); });
    dlg.FormShow();
    dlg.findChild<QLineEdit*>("EdtFileSize")->setText("256");
    dlg.BtnOkClick();
    EXPECT_EQ(lastShown(), QStringLiteral("设置成功！请重启服务器程序后生效！"));
    const auto cfg = trelnode::parseLuaConfig(trel::test::readFile(dir.file("install/app/lua/trelconfig.lua")));
    // serverip and webport come from the ini written in SetUp; maxfilesize comes from the edited
    // field.
    EXPECT_EQ(luaField(cfg, "serverip"), "127.0.0.1");
    EXPECT_EQ(luaField(cfg, "webport"), std::to_string(m_webport));
    EXPECT_EQ(luaField(cfg, "maxfilesize"), "256");

    // Stopped server: the file is saved and the message says the server was not told.
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    // Zeroing m_pid keeps TearDown from signalling a process that has already been reaped.
    m_pid = 0;
    trel::ui::TFrmSetUp again(paths, nullptr, [] { return std::optional<std::vector<std::string>>(); });
    again.FormShow();
    // The second dialog saves without edits; with no server listening, the push fails and the
    // message reports that.
    again.BtnOkClick();
    EXPECT_TRUE(lastShown().contains(QStringLiteral("未能通知正在运行的服务器"))) << lastShown().toStdString();
}
