/*
 * Exercises TFrm_DbPWSetting, which picks a database type, fills per-type defaults, and sends
 * test, create and save requests to the server. Type 0 is a sqlite file, 1 is MySql, and 2 is a
 * type whose requests carry "psql". Widgets are found by the object names the dialog gives them.
 * fields() and fill() read and write the five inputs together, and enabled() captures which inputs
 * a type allows. Requests go through FakeTransport: its sent list and queued replies let tests
 * compare request bodies and the boxes shown. Each action is followed by answered(dlg) before
 * anything is checked. WholeNumberEdit's grouped text and parsing are also checked on their own.
 */
#include "DialogFixture.h"
#include "QtPrinting.h"
#include "channel/ManagementRequests.h"
#include "core/TSetupIni.h"
#include "ui/common/WholeNumberEdit.h"
#include "ui/config/FrmDbPWSetting.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>

using trel::test::DialogTest;
using trel::test::FakeTransport;
using trel::ui::TFrm_DbPWSetting;
using trel::ui::WholeNumberEdit;
using namespace trel::channel;

namespace {

// The five inputs in the order fields() reads them; port is read as a number, not as text.
struct Fields
{
    QString server, service, user, password;
    int port;
};

class DbDialog : public DialogTest
{
protected:
    QLineEdit* edit(TFrm_DbPWSetting& dlg, const char* name) { return dlg.findChild<QLineEdit*>(name); }
    // The port field is a WholeNumberEdit and is read through value(), because its text is
    // grouped, for example "5,866".
    WholeNumberEdit* port(TFrm_DbPWSetting& dlg) { return dlg.findChild<WholeNumberEdit*>("EdtUcPort"); }
    // The type items are named RGDataType_<n>, and n equals the value selectedType() returns for
    // that item.
    QRadioButton* typeItem(TFrm_DbPWSetting& dlg, int i)
    {
        return dlg.findChild<QRadioButton*>(QStringLiteral("RGDataType_%1").arg(i));
    }

    Fields fields(TFrm_DbPWSetting& dlg)
    {
        return {edit(dlg, "edtServer")->text(),
                edit(dlg, "Edt_DbService")->text(),
                edit(dlg, "Edt_DbUser")->text(),
                edit(dlg, "Edt_DbNewPW")->text(),
                port(dlg)->value()};
    }

    void fill(TFrm_DbPWSetting& dlg, const Fields& f)
    {
        edit(dlg, "edtServer")->setText(f.server);
        edit(dlg, "Edt_DbService")->setText(f.service);
        edit(dlg, "Edt_DbUser")->setText(f.user);
        edit(dlg, "Edt_DbNewPW")->setText(f.password);
        port(dlg)->setValue(f.port);
    }

    // Enabled state of edtServer, BtnOpen, Edt_DbUser, Edt_DbNewPW, EdtUcPort.
    std::vector<bool> enabled(TFrm_DbPWSetting& dlg)
    {
        return {edit(dlg, "edtServer")->isEnabled(),
                dlg.findChild<QPushButton*>("BtnOpen")->isEnabled(),
                edit(dlg, "Edt_DbUser")->isEnabled(),
                edit(dlg, "Edt_DbNewPW")->isEnabled(),
                port(dlg)->isEnabled()};
    }

    // The default sqlite file lies under install/data in the test folder.
    QString defaultSqlite() const { return QString::fromStdString(dir.file("install/data/treldb.sqlite3")); }
};

// For sqlite, only the file chooser button is enabled; server types enable everything except the
// chooser. Both lists follow enabled()'s order.
const std::vector<bool> SqliteEnabled = {false, true, false, false, false};
const std::vector<bool> ServerEnabled = {true, false, true, true, true};

// Members are compared one by one so a failure names the field that differs.
void expectFields(const Fields& actual, const Fields& expected)
{
    EXPECT_EQ(actual.server, expected.server);
    EXPECT_EQ(actual.service, expected.service);
    EXPECT_EQ(actual.user, expected.user);
    EXPECT_EQ(actual.password, expected.password);
    EXPECT_EQ(actual.port, expected.port);
}

} // namespace

TEST_F(DbDialog, FirstOpeningShowsSqliteWithTheDefaultFile)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    EXPECT_EQ(dlg.selectedType(), TFrm_DbPWSetting::Sqlite);
    EXPECT_TRUE(typeItem(dlg, 0)->isChecked());
    // With no settings file, the dialog shows type 0 and the default file, yet the port shows
    // 3306, not the 0 that choosing sqlite gives later.
    expectFields(fields(dlg), {"", defaultSqlite(), "", "", 3306});
    EXPECT_EQ(enabled(dlg), SqliteEnabled);
    // Without a [PortSetup] section, requests target localhost on web port 10506.
    EXPECT_EQ(dlg.targetServerIp(), "localhost");
    EXPECT_EQ(dlg.targetWebPort(), 10506);
    EXPECT_EQ(edit(dlg, "Edt_DbNewPW")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg.windowTitle(), "设置数据库密码");
}

TEST_F(DbDialog, ChangingTheTypeAppliesItsDefaults)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    // Every field gets a non-default value first, so each type change below visibly replaces all
    // five.
    fill(dlg, {"srv", "mydb", "me", "secret", 1234});
    struct Case
    {
        int item;
        Fields shown;
        std::vector<bool> enabledState;
    } cases[] = {
        {1, {"localhost", "treldb", "root", "", 3306}, ServerEnabled},
        {2, {"localhost", "treldb", "root", "", 5866}, ServerEnabled},
        {0, {"", defaultSqlite(), "", "", 0}, SqliteEnabled},
    };
    for (const auto& c : cases) {
        // The typed password is cleared by every change of type.
        edit(dlg, "Edt_DbNewPW")->setText("typed");
        // Type 2's default port is 5866 where type 1's is 3306. Going back to sqlite blanks the
        // server and user and sets port 0.
        typeItem(dlg, c.item)->click();
        EXPECT_EQ(dlg.selectedType(), c.item);
        expectFields(fields(dlg), c.shown);
        EXPECT_EQ(enabled(dlg), c.enabledState) << c.item;
    }
    // Clicking the item already selected changes nothing.
    edit(dlg, "Edt_DbService")->setText("/kept.sqlite3");
    // Clicking the item already selected applies no defaults, so the edited path stays.
    typeItem(dlg, 0)->click();
    EXPECT_EQ(edit(dlg, "Edt_DbService")->text(), "/kept.sqlite3");
}

TEST_F(DbDialog, OpeningWithAStoredTypeShowsTheStoredValues)
{
    writeIni(
        "[Dataset]\nDataBaseType=1\nJkPort=3307\nHostName=db.example\nDataBase=shop\nUser_Name=admin\nPassword=pw\n"
        "[PortSetup]\nserverip=10.0.0.9\nwebport=8080\n");
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    EXPECT_EQ(dlg.selectedType(), TFrm_DbPWSetting::MySql);
    expectFields(fields(dlg), {"db.example", "shop", "admin", "pw", 3307});
    EXPECT_EQ(enabled(dlg), ServerEnabled);
    EXPECT_EQ(dlg.targetServerIp(), "10.0.0.9");
    EXPECT_EQ(dlg.targetWebPort(), 8080);

    // Stored sqlite with leftovers in the disabled fields: they are shown, not cleared.
    writeIni("[Dataset]\nDataBaseType=0\nJkPort=5432\nHostName=h\nDataBase=/srv/a.sqlite3\nUser_Name=u\nPassword=p\n");
    TFrm_DbPWSetting sqlite(paths, nullptr);
    sqlite.FormShow();
    expectFields(fields(sqlite), {"h", "/srv/a.sqlite3", "u", "p", 5432});
    EXPECT_EQ(enabled(sqlite), SqliteEnabled);
}

// Both buttons check the database name before the server name, move focus to the field at fault,
// and never write the settings file. Test sends for type 0 without a server. A blank name of
// spaces passes both checks, as the two sending cases show. Create always refuses sqlite, even
// with a name and server given.
TEST_F(DbDialog, TestingAndCreatingCheckTheirFieldsInOrder)
{
    enum Action { Test, Create };
    struct Case
    {
        Action action;
        int type;
        QString service;
        QString server;
        QString shown; // empty: the request is sent
        const char* focus;
    } cases[] = {
        {Test, 0, "", "", QStringLiteral("数据库名称不能为空"), "Edt_DbService"},
        {Test, 1, "", "", QStringLiteral("数据库名称不能为空"), "Edt_DbService"},
        {Test, 2, "db", "", QStringLiteral("服务器名不能为空！"), "edtServer"},
        {Test, 0, "/x.sqlite3", "", "", nullptr},
        {Test, 1, "   ", "h", "", nullptr},
        {Create, 0, "", "", QStringLiteral("不支持sqlite数据库新建！只要选择数据库即可"), nullptr},
        {Create, 0, "/x.sqlite3", "h", QStringLiteral("不支持sqlite数据库新建！只要选择数据库即可"), nullptr},
        {Create, 1, "", "h", QStringLiteral("数据库名称不能为空"), "Edt_DbService"},
        {Create, 2, "db", "", QStringLiteral("服务器名不能为空！"), "edtServer"},
        {Create, 2, "   ", "h", "", nullptr},
    };
    for (const auto& c : cases) {
        trel::ui::MessageBoxes::reset();
        transport.sent.clear();
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        // Type 0 is already selected on opening, so only other types need a click.
        if (c.type != 0) {
            typeItem(dlg, c.type)->click();
        }
        edit(dlg, "Edt_DbService")->setText(c.service);
        edit(dlg, "edtServer")->setText(c.server);
        // Focus is parked on the user field so a move to the field at fault can be seen.
        edit(dlg, "Edt_DbUser")->setFocus();
        c.action == Test ? dlg.Btn_TestClick() : dlg.BtnCreateDataClick();
        // Either way exactly one box is shown: the check's message, or the reply to the sent
        // request.
        ASSERT_TRUE(answered(dlg));
        ASSERT_EQ(trel::ui::MessageBoxes::shown().size(), 1u);
        if (c.shown.isEmpty()) {
            EXPECT_EQ(transport.sent.size(), 1u) << c.service.toStdString();
        } else {
            EXPECT_EQ(shownTexts()[0], c.shown);
            EXPECT_TRUE(transport.sent.empty());
        }
        if (c.focus) {
            EXPECT_EQ(QApplication::focusWidget(), edit(dlg, c.focus)) << c.focus;
        }
        EXPECT_TRUE(dlg.isVisible());
        // Neither test nor create writes the settings file, whether or not a request went out.
        EXPECT_FALSE(iniExists());
    }
}

TEST_F(DbDialog, EachActionSendsTrimmedOrTypedValuesAndShowsTheReply)
{
    writeIni("[PortSetup]\nserverip=10.0.0.9\nwebport=8080\n");
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    typeItem(dlg, 2)->click();
    // Every value carries blanks, and the password also a quote and a backslash, to show which
    // action trims which field.
    fill(dlg, {" db host ", " 库 ", "\tuser ", " p\"w\\ ", 5432});

    // Replies are used in call order. A failure's errmsg is appended to the connection-failed
    // text, and a success shows data.msg as it is.
    transport.replies = {FakeTransport::answer(R"({"code":1,"errmsg":"密码错误"})"),
                         FakeTransport::answer(R"({"code":0,"data":{"msg":"数据库创建成功"}})"),
                         FakeTransport::answer(R"({"data":{"msg":"设置成功"}})")};
    dlg.Btn_TestClick();
    ASSERT_TRUE(answered(dlg));
    dlg.BtnCreateDataClick();
    ASSERT_TRUE(answered(dlg));
    dlg.Btn_OKClick();
    ASSERT_TRUE(answered(dlg));

    ASSERT_EQ(transport.sent.size(), 3u);
    for (const auto& sent : transport.sent) {
        // The URL comes from [PortSetup] serverip and webport.
        EXPECT_EQ(sent.url, "http://10.0.0.9:8080/route.lua");
    }
    // Test and create send server and user trimmed but the database name untrimmed; the password
    // is never trimmed.
    EXPECT_EQ(transport.sent[0].body,
              requestEnvelope(testDbConfigRequest({"psql", " 库 ", "user", " p\"w\\ ", "db host", 5432})));
    EXPECT_EQ(transport.sent[1].body,
              requestEnvelope(createDatabaseRequest({"psql", " 库 ", "user", " p\"w\\ ", "db host", 5432})));
    // Save does the opposite for two fields: the database name is trimmed and the server is sent
    // as typed.
    EXPECT_EQ(transport.sent[2].body,
              requestEnvelope(setDataConfigRequest({"psql", "库", "user", " p\"w\\ ", " db host ", 5432})));
    EXPECT_EQ(shownTexts(),
              (std::vector<QString> {QStringLiteral("数据库连接失败！失败原因：密码错误"),
                                     QStringLiteral("数据库创建成功"),
                                     QStringLiteral("设置成功")}));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // The existing section is kept first and [Dataset] is appended in this key order. The stored
    // host keeps its blanks, and the password is written raw.
    EXPECT_EQ(iniText(),
              "[PortSetup]\nserverip=10.0.0.9\nwebport=8080\n[Dataset]\nDataBaseType=2\nHostName= db host \n"
              "DataBase=库\nUser_Name=user\nJkPort=5432\nDriverNam=psql\nPassword= p\"w\\ \n");
}

TEST_F(DbDialog, SavingSqliteKeepsThePortLineAndSendsForwardSlashes)
{
    writeIni("[Dataset]\nJkPort=1234\n");
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    // A Windows-style path with blanks around it is used to show both the trimming and the slash
    // change.
    edit(dlg, "Edt_DbService")->setText(R"(  D:\db\a.sqlite3 )");
    dlg.Btn_OKClick();
    ASSERT_TRUE(answered(dlg));

    trel::TSetupIni ini(paths.iniFileName());
    EXPECT_EQ(ini.ReadString("Dataset", "DataBase", ""), R"(D:\db\a.sqlite3)");
    EXPECT_EQ(ini.ReadString("Dataset", "DriverNam", ""), "sqlite3");
    EXPECT_EQ(ini.ReadInteger("Dataset", "DataBaseType", -1), 0);
    // Saving sqlite leaves the stored JkPort line as it was.
    EXPECT_NE(iniText().find("JkPort=1234\n"), std::string::npos);
    ASSERT_EQ(transport.sent.size(), 1u);
    // The request carries the path with forward slashes while the settings keep backslashes. The
    // quotes are escaped because the inner object travels as a JSON string.
    EXPECT_NE(transport.sent[0].body.find(R"(\"database\":\"D:/db/a.sqlite3\")"), std::string::npos)
        << transport.sent[0].body;
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(DbDialog, SavingWhileTheServerIsStoppedStillWritesAndCloses)
{
    // noAnswer stands for a server that does not reply at all.
    transport.replies = {FakeTransport::noAnswer()};
    TFrm_DbPWSetting dlg(paths, nullptr);
    showActive(dlg);
    dlg.findChild<QPushButton*>("Btn_OK")->click();
    ASSERT_TRUE(answered(dlg));
    EXPECT_EQ(shownTexts(), std::vector<QString> {QStringLiteral("数据库连接失败！")});
    // Save writes the settings and closes as accepted even though the request got no answer; only
    // the failure text is shown.
    EXPECT_TRUE(iniExists());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// Save checks the server name first (types 1 and 2 only), then the database name after trimming.
// On failure, nothing is written or sent.
TEST_F(DbDialog, SavingChecksServerThenTrimmedDatabase)
{
    struct Case
    {
        int type;
        QString server;
        QString service;
        QString shown;
        const char* focus;
    } cases[] = {
        {1, "", "", QStringLiteral("服务器名不能为空！"), "edtServer"},
        {2, "", "db", QStringLiteral("服务器名不能为空！"), "edtServer"},
        {1, "h", " \t ", QStringLiteral("数据库名不能为空！"), "Edt_DbService"},
        {0, "", "   ", QStringLiteral("数据库名不能为空！"), "Edt_DbService"},
    };
    for (const auto& c : cases) {
        trel::ui::MessageBoxes::reset();
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        if (c.type != 0) {
            typeItem(dlg, c.type)->click();
        }
        edit(dlg, "edtServer")->setText(c.server);
        edit(dlg, "Edt_DbService")->setText(c.service);
        dlg.Btn_OKClick();
        EXPECT_EQ(shownTexts(), std::vector<QString> {c.shown});
        EXPECT_EQ(QApplication::focusWidget(), edit(dlg, c.focus)) << c.focus;
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_FALSE(iniExists());
        EXPECT_TRUE(transport.sent.empty());
    }
}

TEST_F(DbDialog, FileChooserReplacesTheDatabaseFieldOnlyWhenAFileIsPicked)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    // The chooser's answer replaces the database field as given.
    trel::ui::FileDialogs::setNextResult("/srv/data/new.sqlite3");
    dlg.findChild<QPushButton*>("BtnOpen")->click();
    EXPECT_EQ(edit(dlg, "Edt_DbService")->text(), "/srv/data/new.sqlite3");
    ASSERT_TRUE(trel::ui::FileDialogs::lastRequest().has_value());
    // The chooser is asked for an existing file or a new name, filtered to .sqlite3.
    EXPECT_EQ(trel::ui::FileDialogs::lastRequest()->kind, trel::ui::FileDialogs::Kind::FileOrNewName);
    EXPECT_EQ(trel::ui::FileDialogs::lastRequest()->filter, "sqlite3 (*.sqlite3)");

    // An empty answer stands for cancel and keeps the field.
    trel::ui::FileDialogs::setNextResult("");
    dlg.BtnOpenClick();
    EXPECT_EQ(edit(dlg, "Edt_DbService")->text(), "/srv/data/new.sqlite3");
}

TEST_F(DbDialog, RealFileChooserTakesANewNameAndAnExistingFileWithoutQuestion)
{
    const QString folder = QString::fromStdString(dir.file("dbs"));
    QDir().mkpath(folder);
    trel::test::writeFile(dir.file("dbs/existing.sqlite3"), "x");
    for (const QString& name : {QStringLiteral("new.sqlite3"), QStringLiteral("existing.sqlite3")}) {
        SCOPED_TRACE(name.toStdString());
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        bool chooserSeen = false;
        bool questionAsked = false;
        // The zero-delay timer only runs once the event loop turns, which happens inside the real
        // chooser while BtnOpenClick waits for it.
        QTimer::singleShot(0, &dlg, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser) {
                return;
            }
            chooserSeen = true;
            // A question box would open inside accept(); answer it "no" and note it.
            QTimer::singleShot(0, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    questionAsked = true;
                    box->reject();
                }
            });
            chooser->setDirectory(folder);
            chooser->selectFile(name);
            QMetaObject::invokeMethod(chooser, "accept"); // what its "打开" button does
            // If accept did not close the chooser, rejecting it keeps BtnOpenClick from waiting
            // forever.
            if (chooser->isVisible()) {
                chooser->reject();
            }
        });
        dlg.BtnOpenClick();
        EXPECT_TRUE(chooserSeen);
        EXPECT_FALSE(questionAsked);
        // The chooser returns folder/name whether or not the file already exists.
        EXPECT_EQ(edit(dlg, "Edt_DbService")->text(), folder + QLatin1Char('/') + name);
    }
    // Choosing a new name does not create the file.
    EXPECT_FALSE(trel::test::fileExists(dir.file("dbs/new.sqlite3"))) << "choosing a name creates nothing";
}

TEST_F(DbDialog, LengthLimitsHoldForTypingButStoredAndChosenValuesStayWhole)
{
    // Values longer than the fields allow for typing: a path of more than 240 characters, a
    // 24-character user and a 30-character password.
    const std::string longPath = "/srv/" + std::string(240, 'p') + "/treldb.sqlite3";
    const std::string longUser = std::string(24, 'u');
    const std::string longPassword = std::string(30, 'w');
    writeIni("[Dataset]\nDataBaseType=1\nHostName=h\nDataBase=" + longPath + "\nUser_Name=" + longUser
             + "\nPassword=" + longPassword + "\n");
    TFrm_DbPWSetting dlg(paths, nullptr);
    dlg.FormShow();
    expectFields(fields(dlg),
                 {"h",
                  QString::fromStdString(longPath),
                  QString::fromStdString(longUser),
                  QString::fromStdString(longPassword),
                  3306});
    // Save stores the stored values whole, with none cut to the typing limit.
    dlg.Btn_OKClick();
    ASSERT_TRUE(answered(dlg));
    trel::TSetupIni ini(paths.iniFileName());
    EXPECT_EQ(ini.ReadString("Dataset", "DataBase", ""), longPath);
    EXPECT_EQ(ini.ReadString("Dataset", "User_Name", ""), longUser);
    EXPECT_EQ(ini.ReadString("Dataset", "Password", ""), longPassword);

    // A long path from the file chooser is taken whole; typing stays limited to the field's size.
    TFrm_DbPWSetting chooser(paths, nullptr);
    chooser.FormShow();
    trel::ui::FileDialogs::setNextResult(QString::fromStdString(longPath));
    chooser.BtnOpenClick();
    EXPECT_EQ(edit(chooser, "Edt_DbService")->text(), QString::fromStdString(longPath));
    typeItem(chooser, 2)->click(); // another type: its defaults replace the long values
    edit(chooser, "Edt_DbNewPW")->clear();
    // Twenty-five keys typed, twenty kept: typing into the password field stops at 20 characters.
    QTest::keyClicks(edit(chooser, "Edt_DbNewPW"), QString(25, QLatin1Char('x')));
    EXPECT_EQ(edit(chooser, "Edt_DbNewPW")->text(), QString(20, QLatin1Char('x')));
}

TEST_F(DbDialog, CancelAndEscapeCloseWithoutSaving)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    showActive(dlg);
    // Both Cancel and Escape end as Rejected, write no settings file and send nothing.
    dlg.findChild<QPushButton*>("Btn_Cancel")->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);

    TFrm_DbPWSetting esc(paths, nullptr);
    showActive(esc);
    QTest::keyClick(&esc, Qt::Key_Escape);
    EXPECT_FALSE(esc.isVisible());
    EXPECT_FALSE(iniExists());
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(DbDialog, EnterInAFieldDoesNothingAndEscapeCancelsFromEveryField)
{
    struct Case
    {
        const char* focus;
        Qt::Key key;
    } cases[] = {
        {"Edt_DbService", Qt::Key_Return},
        {"edtServer", Qt::Key_Enter},
        {"Edt_DbUser", Qt::Key_Return},
        {"Edt_DbNewPW", Qt::Key_Return},
        {"EdtUcPort", Qt::Key_Return},
        {"RGDataType_1", Qt::Key_Return},
        {"Edt_DbService", Qt::Key_Escape},
        {"EdtUcPort", Qt::Key_Escape},
        {"RGDataType_1", Qt::Key_Escape},
    };
    for (const auto& c : cases) {
        const bool escape = c.key == Qt::Key_Escape;
        SCOPED_TRACE(std::string(c.focus) + (escape ? " Escape" : " Enter"));
        trel::ui::MessageBoxes::reset();
        // The same stored text is written each round, so a byte-for-byte compare shows nothing was
        // saved.
        const std::string stored = "[Dataset]\nDataBaseType=1\nHostName=db.local\nDataBase=shop\nJkPort=3307\n";
        writeIni(stored);
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        QWidget* field = dlg.findChild<QWidget*>(c.focus);
        field->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), field);
        if (auto* line = qobject_cast<QLineEdit*>(field)) {
            QTest::keyClick(line, Qt::Key_End);
            // One character is typed so the field is edited. The port gets "0" because it refuses
            // letters.
            QTest::keyClicks(line, line == port(dlg) ? "0" : "x");
        }
        // Enter in any field, including the port and a type item, neither saves nor closes; Escape
        // rejects from every field.
        QTest::keyClick(QApplication::focusWidget(), c.key);
        ASSERT_TRUE(answered(dlg));

        EXPECT_EQ(dlg.isVisible(), !escape);
        EXPECT_EQ(dlg.result(), escape ? QDialog::Rejected : 0);
        EXPECT_TRUE(transport.sent.empty());
        // No box appears and nothing is sent, whichever key was pressed.
        EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
        EXPECT_EQ(iniText(), stored);
    }
}

TEST_F(DbDialog, AFocusedButtonIsPressedBySpaceAndByEnter)
{
    enum Outcome { Saved, Cancelled, Tested };
    struct Case
    {
        const char* button;
        Qt::Key key;
        Outcome outcome;
    } cases[] = {
        {"Btn_OK", Qt::Key_Space, Saved},
        {"Btn_OK", Qt::Key_Return, Saved},
        {"Btn_OK", Qt::Key_Enter, Saved},
        {"Btn_Cancel", Qt::Key_Return, Cancelled},
        {"Btn_Test", Qt::Key_Return, Tested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " key " + std::to_string(c.key));
        // The settings file is removed before writing, so only a save adds DriverNam.
        std::filesystem::remove(paths.iniFileName());
        transport.sent.clear();
        writeIni("[Dataset]\nDataBaseType=1\nHostName=db.local\nDataBase=shop\n");
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        auto* button = dlg.findChild<QPushButton*>(c.button);
        button->setFocus();
        QTest::keyClick(button, c.key);
        ASSERT_TRUE(answered(dlg));

        // Only Test leaves the dialog open. Save sends setdataconfig and writes DriverNam=mysql
        // for stored type 1; Cancel sends nothing.
        EXPECT_EQ(dlg.isVisible(), c.outcome == Tested);
        EXPECT_EQ(dlg.result(),
                  c.outcome == Saved           ? QDialog::Accepted
                      : c.outcome == Cancelled ? QDialog::Rejected
                                               : 0);
        EXPECT_EQ(iniText().find("DriverNam=mysql") != std::string::npos, c.outcome == Saved) << iniText();
        ASSERT_EQ(transport.sent.size(), c.outcome == Cancelled ? 0u : 1u);
        if (c.outcome != Cancelled) {
            const char* function = c.outcome == Saved ? "setdataconfig" : "testdbconfig";
            EXPECT_NE(transport.sent[0].body.find(function), std::string::npos) << transport.sent[0].body;
        }
    }
}

TEST_F(DbDialog, WhileTheServerIsAwaitedTheDialogSaysSoAndIgnoresInput)
{
    trel::test::HeldTransport held;
    // HeldTransport keeps each request until answer() is called; the default transport is switched
    // back after the loop.
    trel::channel::setDefaultTransportForTesting(&held);
    struct Case
    {
        const char* button;
        HttpResult reply;
        QString shown;
        bool closes;
    } cases[] = {
        {"Btn_Test",
         FakeTransport::answer(R"({"code":1,"errmsg":"拒绝"})"),
         QStringLiteral("数据库连接失败！失败原因：拒绝"),
         false},
        {"BtnCreateData", FakeTransport::noAnswer(), QStringLiteral("创建数据库失败！"), false},
        {"Btn_OK", FakeTransport::answer(R"({"data":{"msg":"已保存"}})"), QStringLiteral("已保存"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        trel::ui::MessageBoxes::reset();
        writeIni("[Dataset]\nDataBaseType=1\nHostName=db.local\nDataBase=shop\n");
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        const int before = held.arrived();
        QTest::mouseClick(dlg.findChild<QPushButton*>(c.button), Qt::LeftButton);
        // arrived() counts requests that reached the transport, so this waits until the click's
        // request is pending.
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived() == before + 1; }));
        // While a request is pending the status label shows text; it is emptied once the reply is
        // handled.
        auto* status = dlg.findChild<QLabel*>("LblWaiting");
        EXPECT_FALSE(status->text().isEmpty());

        // The event loop goes on meanwhile; clicks, typing and Escape change nothing.
        bool timerFired = false;
        // The timer firing shows the event loop is not blocked during the wait.
        QTimer::singleShot(10, &dlg, [&] { timerFired = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return timerFired; }));
        // The list includes a type item, so the type must stay MySql and no second request may
        // arrive.
        for (const char* name : {"Btn_Test", "BtnCreateData", "Btn_OK", "Btn_Cancel", "RGDataType_2"}) {
            QTest::mouseClick(dlg.findChild<QAbstractButton*>(name), Qt::LeftButton);
        }
        QTest::keyClicks(edit(dlg, "Edt_DbService"), "typed");
        QTest::keyClick(edit(dlg, "Edt_DbService"), Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
        EXPECT_EQ(held.arrived(), before + 1);
        EXPECT_EQ(dlg.selectedType(), TFrm_DbPWSetting::MySql);
        EXPECT_EQ(edit(dlg, "Edt_DbService")->text(), "shop");

        // Only the reply's arrival shows a box, and for save also closes the dialog.
        held.answer(c.reply);
        ASSERT_TRUE(answered(dlg));
        EXPECT_EQ(shownTexts(), std::vector<QString> {c.shown});
        EXPECT_EQ(dlg.isVisible(), !c.closes);
        EXPECT_TRUE(status->text().isEmpty());
    }
    trel::channel::setDefaultTransportForTesting(&transport);
}

TEST_F(DbDialog, CloseMessageDuringAWaitClosesTheDialogAndAbortsTheRequest)
{
    for (const char* button : {"Btn_Test", "Btn_OK"}) {
        SCOPED_TRACE(button);
        trel::ui::MessageBoxes::reset();
        trel::test::HeldTransport held;
        // A fresh held transport per button, so cancelled() counts only this round's request.
        trel::channel::setDefaultTransportForTesting(&held);
        std::chrono::steady_clock::time_point closed;
        {
            TFrm_DbPWSetting dlg(paths, nullptr);
            showActive(dlg);
            dlg.findChild<QPushButton*>(button)->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived() == 1; }));
            // The close message arrives while the request is still pending; the dialog hides as
            // Rejected at once.
            rejectOpenDialogs();
            closed = std::chrono::steady_clock::now();
            EXPECT_FALSE(dlg.isVisible());
            EXPECT_EQ(dlg.result(), QDialog::Rejected);
        } // the dialog goes once its request has ended
        // Reports how long destruction waited for the request to end; this is printed for
        // information only and asserted nowhere.
        std::printf("[          ] %s: request ended %lld ms after the close message\n",
                    button,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed)
                            .count()));
        // The pending request was cancelled exactly once, and no reply box appears afterwards.
        EXPECT_EQ(held.cancelled(), 1);
        QApplication::processEvents();
        EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
        trel::channel::setDefaultTransportForTesting(&transport);
    }
}

TEST_F(DbDialog, TabOrderIsFixed)
{
    TFrm_DbPWSetting dlg(paths, nullptr);
    const QStringList expected = {"Edt_DbService",
                                  "Edt_DbUser",
                                  "Edt_DbNewPW",
                                  "Btn_OK",
                                  "Btn_Cancel",
                                  "edtServer",
                                  "RGDataType_0",
                                  "BtnOpen",
                                  "EdtUcPort",
                                  "Btn_Test",
                                  "BtnCreateData"};
    QStringList order;
    // The focus chain is circular, so the walk is capped at 200 steps. Widgets outside the list
    // are skipped, and each listed name is recorded only the first time it appears.
    QWidget* w = edit(dlg, "Edt_DbService");
    for (int i = 0; i < 200 && order.size() < expected.size(); ++i, w = w->nextInFocusChain()) {
        if (expected.contains(w->objectName()) && !order.contains(w->objectName())) {
            order << w->objectName();
        }
    }
    EXPECT_EQ(order, expected);
}

TEST_F(DbDialog, TabEntersTheTypeGroupAtTheSelectedItemAndSpaceKeepsIt)
{
    // Tab from the server field, Backtab from "...": both land on the selected type; Space there
    // changes nothing, so the stored values stay.
    for (const int stored : {1, 2, 0}) {
        SCOPED_TRACE(stored);
        writeIni("[Dataset]\nDataBaseType=" + std::to_string(stored)
                 + "\nHostName=db.local\nDataBase=shop\nUser_Name=me\nJkPort=3307\n");
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        const Fields before = fields(dlg);
        // With sqlite stored, the server field is disabled and Tab cannot start from it. Backtab
        // from the chooser button is used instead.
        QWidget* from
            = stored == 0 ? static_cast<QWidget*>(dlg.findChild<QPushButton*>("BtnOpen")) : edit(dlg, "edtServer");
        from->setFocus();
        QTest::keyClick(from, Qt::Key_Tab, stored == 0 ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(QApplication::focusWidget(), typeItem(dlg, stored));
        // Space on the item already selected changes neither the type nor the stored values shown.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        EXPECT_EQ(dlg.selectedType(), stored);
        expectFields(fields(dlg), before);
    }

    // An arrow key moves to the next item and selects it (a change the user made: its defaults
    // apply); Tab then comes back to that one.
    writeIni("[Dataset]\nDataBaseType=1\nHostName=db.local\n");
    TFrm_DbPWSetting dlg(paths, nullptr);
    showActive(dlg);
    typeItem(dlg, 1)->setFocus();
    // An arrow key selects the next item as a user change, so type 2's defaults apply and the port
    // shows 5866 grouped.
    QTest::keyClick(typeItem(dlg, 1), Qt::Key_Right);
    EXPECT_EQ(dlg.selectedType(), 2);
    EXPECT_EQ(port(dlg)->text(), "5,866");
    edit(dlg, "edtServer")->setFocus();
    // Tab now enters the group at item 2, the new selection.
    QTest::keyClick(edit(dlg, "edtServer"), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), typeItem(dlg, 2));
}

// Any stored 32-bit value is shown grouped, with negatives in parentheses, and written back
// unchanged. For example, "-5" shows as "(5)" and is saved and sent as -5.
TEST_F(DbDialog, PortFieldShowsAndWritesBackAnyStoredWholeNumber)
{
    struct Case
    {
        const char* stored;
        QString shown;
        const char* written;
    } cases[] = {
        {"70000", "70,000", "70000"},
        {"-5", "(5)", "-5"},
        {"5866", "5,866", "5866"},
        {"2147483647", "2,147,483,647", "2147483647"},
        {"-2147483648", "(2,147,483,648)", "-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        transport.sent.clear();
        writeIni(std::string("[Dataset]\nDataBaseType=2\nHostName=h\nDataBase=d\nJkPort=") + c.stored + "\n");
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        EXPECT_EQ(port(dlg)->text(), c.shown);
        dlg.Btn_OKClick();
        ASSERT_TRUE(answered(dlg));
        EXPECT_NE(iniText().find(std::string("\nJkPort=") + c.written + "\n"), std::string::npos) << iniText();
        ASSERT_EQ(transport.sent.size(), 1u);
        // The port is the inner object's last member, sent as a JSON number.
        EXPECT_NE(transport.sent[0].body.find(std::string("\\\"port\\\":") + c.written + "}"), std::string::npos)
            << transport.sent[0].body;
    }
}

// Typed text may use grouping commas and either negative form, and is regrouped when focus leaves
// the field.
TEST_F(DbDialog, PortFieldTakesTypedNumbersInEitherNegativeForm)
{
    struct Case
    {
        const char* typed;
        int value;
        QString shownAfter;
    } cases[] = {
        {"5432", 5432, "5,432"},
        {"1,234,567", 1234567, "1,234,567"},
        {"-12", -12, "(12)"},
        {"(3,306)", -3306, "(3,306)"},
        {"2147483648", 214748364, "214,748,364"}, // the last digit would leave the 32-bit range
        {"12a)3", 123, "123"}, // what is not part of a number is refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        writeIni("[Dataset]\nDataBaseType=1\n");
        TFrm_DbPWSetting dlg(paths, nullptr);
        showActive(dlg);
        port(dlg)->setFocus();
        // The old text is selected and deleted so only the typed keys form the value.
        port(dlg)->selectAll();
        QTest::keyClick(port(dlg), Qt::Key_Delete);
        QTest::keyClicks(port(dlg), c.typed);
        EXPECT_EQ(port(dlg)->value(), c.value);
        QTest::keyClick(port(dlg), Qt::Key_Tab);
        EXPECT_EQ(port(dlg)->text(), c.shownAfter);
    }
}

TEST(WholeNumberText, GroupedFormAndWhatReadsAsANumber)
{
    // Digit groups of three from the right; a negative number in parentheses, without a sign.
    const std::pair<int64_t, QString> shown[]
        = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {-1, "(1)"}, {-1000, "(1,000)"}, {123456789, "123,456,789"}};
    for (const auto& [value, text] : shown) {
        EXPECT_EQ(WholeNumberEdit::format(value), text) << value;
    }
    // Empty text, a lone "-" and a lone "(" read as 0, and an unclosed "(5" reads as -5, so
    // half-typed input is accepted. Blanks and commas are ignored anywhere: " 1,2,3 " becomes 123.
    const std::pair<QString, std::optional<int32_t>> read[] = {
        {"", 0},
        {"-", 0},
        {"(", 0},
        {" 1,2,3 ", 123},
        {"(5", -5},
        {"(5)", -5},
        {"-2147483648", -2147483647 - 1},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"(2,147,483,649)", std::nullopt},
        {"5)", std::nullopt},
        {"--5", std::nullopt},
        {"(-5)", std::nullopt},
        {"1.5", std::nullopt},
        {"(5))", std::nullopt},
    };
    for (const auto& [text, value] : read) {
        EXPECT_EQ(WholeNumberEdit::parse(text), value) << text.toStdString();
    }
}
