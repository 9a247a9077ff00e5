// Drives the settings dialogs' handlers against the built stand-in server (a temporary
// installation with its own copy of trelnode), which really connects to the PostgreSQL and
// MariaDB that scripts/dbservices.sh starts.

#include "DbTestConfig.h"
#include "DialogFixture.h"
#include "LuaConfig.h"
#include "QtPrinting.h"
#include "StandinProcess.h"
#include "core/TSetupIni.h"
#include "ui/common/WholeNumberEdit.h"
#include "ui/config/FrmDbPWSetting.h"
#include "ui/config/USetUp.h"

#include <QLineEdit>
#include <QRadioButton>

#include <memory>
#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace db = trel::test::db;
using trel::ui::TFrm_DbPWSetting;

namespace {

// googletest takes ownership of the environment; assigning the result to a namespace-scope
// constant makes the registration run during static initialisation, before any test starts.
const auto* const mariaDbLibrary = ::testing::AddGlobalTestEnvironment(new trel::test::MariaDbLibrary);

// The manager's installation (<tmp>/install/bin/ with TrelSetup.ini) with a trelnode running in
// it the way the manager starts it: "trelnode webport=N port=M administrator" from bin/.
class WithStandIn : public trel::test::DialogTest
{
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        trel::channel::setDefaultTransportForTesting(nullptr); // the real HTTP client
        const std::string bin = dir.file("install/bin");
        trel::test::StandinProcess::install(bin);
        fs::create_directories(dir.file("profile"));
        // The two ports must differ, and the ini below must carry the same webport that is passed
        // to trelnode, because the dialogs find the server through the ini.
        m_webport = trel::test::freePort();
        const int port = trel::test::freePort();
        // BaseSettingsPushReachesTheRunningServer later expects these same serverip and webport
        // values to appear in trelconfig.lua.
        writeIni("[PortSetup]\nserverip=127.0.0.1\nwebport=" + std::to_string(m_webport) + "\n");
        m_server = std::make_unique<trel::test::StandinProcess>(
            bin,
            dir.file("profile"),
            dir.file("trelnode.log"),
            std::vector<std::string> {
                "webport=" + std::to_string(m_webport), "port=" + std::to_string(port), "administrator"});
        // If this assertion fails, googletest skips the test body, but TearDown still runs and
        // stops the process because m_server is already set.
        ASSERT_TRUE(m_server->waitUntilServing(m_webport)) << m_server->log();
    }

    void TearDown() override
    {
        // m_server is null when SetUp stopped before the process was created.
        if (m_server) {
            m_server->stop(SIGTERM);
        }
        DialogTest::TearDown();
    }

    // The radio button is found by name, for example "RGDataType_" followed by the number of
    // TFrm_DbPWSetting::Psql. Every name here must match a child object of the dialog, or
    // findChild returns null and the call dereferences it.
    void fill(TFrm_DbPWSetting& dlg, int type, const QString& database, const QString& password, int port)
    {
        dlg.findChild<QRadioButton*>(QStringLiteral("RGDataType_%1").arg(type))->click();
        dlg.findChild<QLineEdit*>("edtServer")->setText(QString::fromLatin1(db::Host));
        dlg.findChild<QLineEdit*>("Edt_DbService")->setText(database);
        dlg.findChild<QLineEdit*>("Edt_DbUser")->setText(QString::fromLatin1(db::User));
        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText(password);
        dlg.findChild<trel::ui::WholeNumberEdit*>("EdtUcPort")->setValue(port);
    }

    // Returns the text of the most recently recorded box, or an empty string when none was
    // recorded, so comparisons fail instead of indexing an empty list.
    QString lastShown() const
    {
        const auto& shown = trel::ui::MessageBoxes::shown();
        return shown.empty() ? QString() : shown.back().text;
    }

    int m_webport = 0;
    std::unique_ptr<trel::test::StandinProcess> m_server;
};

// Describes one database engine. type is both the radio-button suffix and the ini's DataBaseType.
// word goes to DriverNam, database.type and dropDatabase. existing names a database that already
// exists on that server, used for the first connection test.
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
        // The process id keeps runs that share the same database servers apart, and the engine
        // word keeps the two engines' databases apart.
        const std::string name = "trel_dlg_" + std::to_string(::getpid()) + "_" + s.word;
        // The destructor drops the database even when an ASSERT leaves the loop early; the drop
        // before the dialog removes anything left over from an earlier run, so the create step
        // starts clean.
        struct DropAtEnd
        {
            std::string type, name;
            ~DropAtEnd() { trel::test::dropDatabase(type, name); }
        } dropAtEnd {s.word, name};
        trel::test::dropDatabase(s.word, name);
        // Clearing the record makes lastShown reflect only this engine's messages.
        trel::ui::MessageBoxes::reset();

        TFrm_DbPWSetting dlg(paths, nullptr);
        dlg.FormShow();
        fill(dlg, s.type, s.existing, QString::fromLatin1(db::Password), s.port);
        dlg.Btn_TestClick();
        // Every handler call is followed by answered, which must succeed before the message is
        // read.
        ASSERT_TRUE(answered(dlg, 90000));
        EXPECT_EQ(lastShown(), Connected);

        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText("wrong-password");
        dlg.Btn_TestClick();
        ASSERT_TRUE(answered(dlg, 90000));
        EXPECT_TRUE(lastShown().startsWith(QStringLiteral("数据库连接失败！失败原因："))) << lastShown().toStdString();
        // The engine's own rejection text shows that the message carries the database server's
        // reason, not only the dialog's fixed prefix.
        EXPECT_TRUE(lastShown().contains(s.rejection)) << lastShown().toStdString();

        // A new database: created, then present for the server's own connection test.
        dlg.findChild<QLineEdit*>("Edt_DbNewPW")->setText(QString::fromLatin1(db::Password));
        dlg.findChild<QLineEdit*>("Edt_DbService")->setText(QString::fromStdString(name));
        // The create step uses the name just typed into Edt_DbService, with the correct password
        // restored.
        dlg.BtnCreateDataClick();
        ASSERT_TRUE(answered(dlg, 90000));
        EXPECT_EQ(lastShown(), QStringLiteral("数据库创建成功！"));
        dlg.Btn_TestClick();
        ASSERT_TRUE(answered(dlg, 90000));
        EXPECT_EQ(lastShown(), Connected);

        // Saving: the settings file and the server's configuration both hold the choice.
        dlg.Btn_OKClick();
        ASSERT_TRUE(answered(dlg, 90000));
        EXPECT_EQ(lastShown(), QStringLiteral("数据库配置已保存！"));
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        // Each key is compared with what fill and the create step entered; DriverNam is the key as
        // the settings file spells it.
        trel::TSetupIni ini(paths.iniFileName());
        EXPECT_EQ(ini.ReadInteger("Dataset", "DataBaseType", -1), s.type);
        EXPECT_EQ(ini.ReadString("Dataset", "HostName", ""), db::Host);
        EXPECT_EQ(ini.ReadString("Dataset", "DataBase", ""), name);
        EXPECT_EQ(ini.ReadString("Dataset", "User_Name", ""), db::User);
        EXPECT_EQ(ini.ReadString("Dataset", "Password", ""), db::Password);
        EXPECT_EQ(ini.ReadInteger("Dataset", "JkPort", 0), s.port);
        EXPECT_EQ(ini.ReadString("Dataset", "DriverNam", ""), s.word);

        // trelconfig.lua sits under install/app/lua, beside the bin directory the process runs
        // from. The port is compared as a string because luaField yields text.
        const auto cfg = trelnode::parseLuaConfig(trel::test::readFile(dir.file("install/app/lua/trelconfig.lua")));
        EXPECT_EQ(trel::test::luaField(cfg, "database.type"), s.word);
        EXPECT_EQ(trel::test::luaField(cfg, "database.database"), name);
        EXPECT_EQ(trel::test::luaField(cfg, "database.server"), db::Host);
        EXPECT_EQ(trel::test::luaField(cfg, "database.user"), db::User);
        EXPECT_EQ(trel::test::luaField(cfg, "database.password"), db::Password);
        EXPECT_EQ(trel::test::luaField(cfg, "database.port"), std::to_string(s.port));
    }
}

// Even though the server refuses the settings, the dialog ends Accepted and the ini already holds
// the wrong password, so the settings file is written whatever the server answers.
TEST_F(WithStandIn, SavingAFailingConnectionShowsTheFailureAndStillCloses)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    fill(dlg, TFrm_DbPWSetting::Psql, "postgres", "wrong-password", db::PostgresPort);
    dlg.Btn_OKClick();
    ASSERT_TRUE(answered(dlg, 90000));
    // The stand-in refuses to store it and says why in "data"."msg", which the dialog shows.
    EXPECT_TRUE(lastShown().startsWith(QStringLiteral("数据库连接失败！失败原因："))) << lastShown().toStdString();
    EXPECT_NE(lastShown().indexOf(QStringLiteral("password authentication failed")), -1) << lastShown().toStdString();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(trel::TSetupIni(paths.iniFileName()).ReadString("Dataset", "Password", ""), "wrong-password");
}

TEST_F(WithStandIn, BaseSettingsPushReachesTheRunningServer)
{
    trel::ui::TFrmSetUp dlg(paths, nullptr, [] { return std::optional<std::vector<std::string>>(); });
    dlg.FormShow();
    // Only the file size is changed; serverip and webport in the Lua file must come from the ini
    // written in SetUp.
    dlg.findChild<QLineEdit*>("EdtFileSize")->setText("256");
    dlg.BtnOkClick();
    ASSERT_TRUE(answered(dlg, 90000));
    EXPECT_EQ(lastShown(), QStringLiteral("设置成功！请重启服务器程序后生效！"));
    const auto cfg = trelnode::parseLuaConfig(trel::test::readFile(dir.file("install/app/lua/trelconfig.lua")));
    EXPECT_EQ(trel::test::luaField(cfg, "serverip"), "127.0.0.1");
    EXPECT_EQ(trel::test::luaField(cfg, "webport"), std::to_string(m_webport));
    EXPECT_EQ(trel::test::luaField(cfg, "maxfilesize"), "256");

    // Stopped server: the file is saved and the message says the server was not told.
    m_server->stop(SIGTERM);
    // The second dialog changes nothing, yet saving must still report that the server was not
    // reached. TearDown later calls stop on the same process again.
    trel::ui::TFrmSetUp again(paths, nullptr, [] { return std::optional<std::vector<std::string>>(); });
    again.FormShow();
    again.BtnOkClick();
    ASSERT_TRUE(answered(again, 90000));
    EXPECT_TRUE(lastShown().contains(QStringLiteral("未能将新设置发送给服务器"))) << lastShown().toStdString();
}
