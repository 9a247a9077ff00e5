/*
 * Tests of the basic settings dialog. It loads the ports, server address, upload size limit and
 * web worker count from the settings file and validates them on save. It writes them back and,
 * when the sync checkbox is checked, posts them to the server's route.lua endpoint. The fixture
 * provides a temporary settings file, a transport that records sent requests and queues replies,
 * and the recorded message boxes. The third constructor argument supplies the host addresses
 * offered in the address combo. Tests load the values with FormShow or showActive, then save
 * through BtnOkClick or real key and mouse events, and assert answered(dlg) before reading the
 * results.
 */
#include "DialogFixture.h"
#include "QtPrinting.h"
#include "channel/ManagementRequests.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "ui/config/USetUp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

using trel::test::DialogTest;
using trel::test::FakeTransport;
using trel::ui::TFrmSetUp;

namespace {

// The box shown when the push was confirmed, or when no push was made.
const QString Saved = QStringLiteral("设置成功！请重启服务器程序后生效！");
// The box shown when the push got no answer, or an answer that is not readable JSON; the settings
// are saved all the same.
const QString SavedNotNotified = QStringLiteral(
    "设置成功！请重启服务器程序后生效！\n注意：未能将新设置发送给服务器（服务器未运行，或地址、端口无法访问）。");

// A lookup that succeeds with the given addresses. The list is captured by value, so it outlives
// the call.
trel::channel::HostAddressLookup addresses(std::vector<std::string> list)
{
    return [list] { return std::optional(list); };
}

// A lookup that fails by returning an empty optional, which leaves the address combo without
// items.
trel::channel::HostAddressLookup unresolvable()
{
    return [] { return std::optional<std::vector<std::string>>(); };
}

class SetUpDialog : public DialogTest
{
protected:
    // Finds the dialog's widgets by object name; a null result means that name is absent.
    QLineEdit* box(TFrmSetUp& dlg, const char* name) { return dlg.findChild<QLineEdit*>(name); }
    QComboBox* ip(TFrmSetUp& dlg) { return dlg.findChild<QComboBox*>("edtip"); }
    QCheckBox* check(TFrmSetUp& dlg) { return dlg.findChild<QCheckBox*>("CheckBox"); }

    // The expected body is built with the same channel functions the dialog uses, so tests compare
    // whole envelopes. The worker count takes no part in it.
    static std::string pushBody(const char* serverip, int webport, int port, int maxfilesize)
    {
        return trel::channel::requestEnvelope(
            trel::channel::updateForSetIniRequest(serverip, webport, port, maxfilesize));
    }
};

} // namespace

// Without a settings file, the dialog shows ports 10506 and 10505, the local host, sync checked,
// 128 MB and 1000 workers. The combo lists the local host first, then the looked-up addresses in
// order. Saving writes the PortSetup keys, then FileSetup, and posts to the local host on the web
// port.
TEST_F(SetUpDialog, WithoutSettingsShowsDefaultsAndSavingWritesAndPushesThem)
{
    TFrmSetUp dlg(paths, nullptr, addresses({"192.168.1.5", "10.0.0.2"}));
    dlg.FormShow();
    EXPECT_EQ(box(dlg, "MaskEditWebport")->text(), "10506");
    EXPECT_EQ(box(dlg, "MaskEditport")->text(), "10505");
    EXPECT_EQ(ip(dlg)->currentText(), "localhost");
    EXPECT_TRUE(check(dlg)->isChecked());
    EXPECT_EQ(box(dlg, "EdtFileSize")->text(), "128");
    EXPECT_EQ(box(dlg, "Edtwebworkcount")->text(), "1000");
    ASSERT_EQ(ip(dlg)->count(), 3);
    EXPECT_EQ(ip(dlg)->itemText(0), "localhost");
    EXPECT_EQ(ip(dlg)->itemText(1), "192.168.1.5");
    EXPECT_EQ(ip(dlg)->itemText(2), "10.0.0.2");

    dlg.BtnOkClick();
    ASSERT_TRUE(answered(dlg));

    EXPECT_EQ(iniText(),
              "[PortSetup]\nwebport=10506\nport=10505\nserverip=localhost\nautoset=1\nwebworkcount=1000\n"
              "[FileSetup]\nfilesize=128\n");
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].url, "http://localhost:10506/route.lua");
    EXPECT_EQ(transport.sent[0].body, pushBody("localhost", 10506, 10505, 128));
    EXPECT_EQ(shownTexts(), std::vector<QString> {Saved});
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// The push goes to the address and web port read when the dialog opened, while its body carries
// the edited values. The worker count is saved but not sent.
TEST_F(SetUpDialog, PushGoesToTheAddressOfTheOpeningAndTheNextOpeningUsesTheSavedOne)
{
    writeIni("[PortSetup]\nserverip=10.1.1.1\nwebport=10506\n[FileSetup]\nFileSize=256\n");
    {
        TFrmSetUp dlg(paths, nullptr, unresolvable());
        dlg.FormShow();
        EXPECT_EQ(box(dlg, "EdtFileSize")->text(), "256");
        box(dlg, "MaskEditWebport")->setText("8080");
        // Blanks around the typed address go into the request unchanged.
        ip(dlg)->setEditText(" my-server ");
        box(dlg, "Edtwebworkcount")->setText("500");
        box(dlg, "EdtFileSize")->setText("300");
        dlg.BtnOkClick();
        ASSERT_TRUE(answered(dlg));
        // The address read at opening is still kept after the save, separate from the edited text.
        EXPECT_EQ(dlg.oldServerIp(), "10.1.1.1");
    }
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].url, "http://10.1.1.1:10506/route.lua");
    // The address goes exactly as typed; the worker count is not part of the request.
    EXPECT_EQ(transport.sent[0].body, pushBody(" my-server ", 8080, 10505, 300));

    trel::TSetupIni ini(paths.iniFileName());
    EXPECT_EQ(ini.ReadInteger("PortSetup", "webport", 0), 8080);
    EXPECT_EQ(ini.ReadInteger("PortSetup", "webworkcount", 0), 500);
    EXPECT_EQ(ini.ReadInteger("FileSetup", "FileSize", 0), 300);
    // The hand-written "FileSize" line is the one that changed; no second line appeared.
    const std::string text = iniText();
    // The existing key spelt FileSize is updated in place, and no lowercase filesize line is
    // added.
    EXPECT_NE(text.find("[FileSetup]\nFileSize=300\n"), std::string::npos) << text;
    // "ileSize=" matches both capitalisations, so equal first and last positions mean there is
    // exactly one such line.
    EXPECT_EQ(text.find("ileSize="), text.rfind("ileSize=")) << text;
    EXPECT_EQ(text.find("filesize="), std::string::npos) << text;

    // A second dialog pushes to the values saved by the first.
    TFrmSetUp again(paths, nullptr, unresolvable());
    again.FormShow();
    again.BtnOkClick();
    ASSERT_TRUE(answered(again));
    ASSERT_EQ(transport.sent.size(), 2u);
    // The address is read back from the file, where surrounding blanks do not survive.
    EXPECT_EQ(transport.sent[1].url, "http://my-server:8080/route.lua");
}

// With sync unchecked, the save writes autoset=0, sends nothing and still shows the plain Saved
// text. The next dialog shows the checkbox unchecked.
TEST_F(SetUpDialog, ClearedBoxSavesWithoutPushAndShowsClearedNextTime)
{
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    dlg.FormShow();
    check(dlg)->setChecked(false);
    dlg.BtnOkClick();
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_NE(iniText().find("autoset=0\n"), std::string::npos);
    EXPECT_EQ(shownTexts(), std::vector<QString> {Saved});

    TFrmSetUp next(paths, nullptr, unresolvable());
    next.FormShow();
    EXPECT_FALSE(check(next)->isChecked());
}

// No answer, an HTML page and an empty body all give the not-notified text. Any JSON answer, even
// one carrying an error code, counts as delivered. In every row the port is saved and the dialog
// is accepted.
TEST_F(SetUpDialog, SaveWithoutAReadableAnswerSaysTheRunningServerWasNotUpdated)
{
    struct Case
    {
        trel::channel::HttpResult reply;
        QString shown;
    } cases[] = {
        {FakeTransport::noAnswer(), SavedNotNotified},
        {FakeTransport::answer("<html>404 Not Found</html>"), SavedNotNotified},
        {FakeTransport::answer(""), SavedNotNotified},
        {FakeTransport::answer(R"({"code":1,"errmsg":"x"})"), Saved},
    };
    for (const auto& c : cases) {
        trel::ui::MessageBoxes::reset();
        // One reply is queued for the single push this round makes.
        transport.replies.push_back(c.reply);
        TFrmSetUp dlg(paths, nullptr, unresolvable());
        dlg.FormShow();
        box(dlg, "MaskEditport")->setText("9000");
        dlg.BtnOkClick();
        ASSERT_TRUE(answered(dlg));
        EXPECT_EQ(shownTexts(), std::vector<QString> {c.shown}) << c.reply.body;
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(trel::TSetupIni(paths.iniFileName()).ReadInteger("PortSetup", "port", 0), 9000);
    }
}

// Port text that is empty or does not fit in 32 bits, such as 2147483648 (one above the int32
// maximum), makes BtnOkClick throw trel::Error. Nothing is written, sent or shown, and the result
// stays 0: neither accepted nor rejected.
TEST_F(SetUpDialog, TextThatIsNotA32BitIntegerStopsTheSaveWithNothingWritten)
{
    struct Case
    {
        const char* boxName;
        const char* text;
    } cases[] = {
        {"MaskEditWebport", "2147483648"},
        {"MaskEditWebport", ""},
        {"MaskEditport", "99999999999"},
    };
    for (const auto& c : cases) {
        TFrmSetUp dlg(paths, nullptr, unresolvable());
        dlg.FormShow();
        box(dlg, c.boxName)->setText(c.text);
        try {
            dlg.BtnOkClick();
            ADD_FAILURE() << c.boxName << " " << c.text << ": no error";
        } catch (const trel::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid integer value");
        }
        EXPECT_FALSE(iniExists()) << c.boxName;
        EXPECT_TRUE(transport.sent.empty());
        EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
        EXPECT_EQ(dlg.result(), 0);
    }
}

// When the real button is clicked, the same conversion error goes to the general error display as
// an Error box whose text ends in a period. The dialog stays open with the typed text and nothing
// written.
TEST_F(SetUpDialog, ConversionErrorFromTheButtonReachesTheGeneralErrorDisplay)
{
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    showActive(dlg);
    box(dlg, "MaskEditWebport")->setText("99999999999");
    QTest::mouseClick(dlg.findChild<QPushButton*>("BtnOk"), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(trel::ui::MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(trel::ui::MessageBoxes::shown()[0].kind, trel::ui::MessageBoxes::Kind::Error);
    EXPECT_EQ(trel::ui::MessageBoxes::shown()[0].text, "'99999999999' is not a valid integer value.");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(box(dlg, "MaskEditWebport")->text(), "99999999999");
    EXPECT_FALSE(iniExists());
}

// Ports must lie in 1..65535 and counts in 1..2147483647. Each refusal shows the message for that
// field, moves focus to it, writes nothing and keeps the dialog open. An empty port is a
// conversion error, but an empty count gets the range message.
TEST_F(SetUpDialog, ValuesTheServerCannotUseAreRefusedNamingTheField)
{
    struct Case
    {
        const char* boxName;
        const char* text;
        QString shown;
    } cases[] = {
        {"MaskEditWebport", "0", QStringLiteral("Web服务器端口必须在1到65535之间！")},
        {"MaskEditWebport", "65536", QStringLiteral("Web服务器端口必须在1到65535之间！")},
        {"MaskEditport", "0", QStringLiteral("业务服务器端口必须在1到65535之间！")},
        {"MaskEditport", "70000", QStringLiteral("业务服务器端口必须在1到65535之间！")},
        {"EdtFileSize", "0", QStringLiteral("上传文件大小上限必须在1到2147483647 MB之间！")},
        {"EdtFileSize", "", QStringLiteral("上传文件大小上限必须在1到2147483647 MB之间！")},
        {"Edtwebworkcount", "0", QStringLiteral("Web线程池数必须在1到2147483647之间！")},
        // Counts are numbers, not texts to convert: one too large for the settings file is
        // refused with the range named, not with a conversion error.
        {"EdtFileSize", "2147483648", QStringLiteral("上传文件大小上限必须在1到2147483647 MB之间！")},
        {"EdtFileSize", "99999999999999999999999", QStringLiteral("上传文件大小上限必须在1到2147483647 MB之间！")},
        {"Edtwebworkcount", "4294967296", QStringLiteral("Web线程池数必须在1到2147483647之间！")},
    };
    for (const auto& c : cases) {
        trel::ui::MessageBoxes::reset();
        TFrmSetUp dlg(paths, nullptr, unresolvable());
        showActive(dlg);
        box(dlg, c.boxName)->setText(c.text);
        dlg.BtnOkClick();
        EXPECT_EQ(shownTexts(), std::vector<QString> {c.shown}) << c.boxName << " " << c.text;
        EXPECT_EQ(QApplication::focusWidget(), box(dlg, c.boxName)) << c.boxName;
        EXPECT_FALSE(iniExists());
        EXPECT_TRUE(transport.sent.empty());
        EXPECT_TRUE(dlg.isVisible());
    }
    // The edges are accepted.
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    // The exact bounds 65535, 1, 2147483647 and 1 are all saved.
    dlg.FormShow();
    box(dlg, "MaskEditWebport")->setText("65535");
    box(dlg, "MaskEditport")->setText("1");
    box(dlg, "EdtFileSize")->setText("2147483647");
    box(dlg, "Edtwebworkcount")->setText("1");
    dlg.BtnOkClick();
    ASSERT_TRUE(answered(dlg));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    trel::TSetupIni ini(paths.iniFileName());
    // The largest upload size is stored as the text 2147483647, without overflowing.
    EXPECT_EQ(ini.ReadString("FileSetup", "filesize", ""), "2147483647");
    EXPECT_EQ(ini.ReadString("PortSetup", "webworkcount", ""), "1");
}

// Enter saves through the same checks as the save button from every field and from the checkbox.
// On a focused button, Enter presses that button, so on cancel it closes without saving. Escape
// closes without saving from any widget. Each saving row looks for its changed line, or
// webport=10506 where only the defaults were saved.
TEST_F(SetUpDialog, EnterInAFieldSavesWithEveryCheckAndEscapeCancelsFromEveryField)
{
    struct Case
    {
        const char* focus;
        const char* typed; // replaces the field's text; nullptr: nothing typed
        Qt::Key key;
        const char* savedLine; // the line the file then holds; nullptr: nothing saved
    } cases[] = {
        {"MaskEditWebport", "8080", Qt::Key_Return, "webport=8080\n"},
        {"MaskEditport", "9000", Qt::Key_Enter, "port=9000\n"},
        {"edtip", "10.0.0.9", Qt::Key_Return, "serverip=10.0.0.9\n"},
        {"EdtFileSize", "300", Qt::Key_Return, "filesize=300\n"},
        {"Edtwebworkcount", "500", Qt::Key_Return, "webworkcount=500\n"},
        {"CheckBox", nullptr, Qt::Key_Return, "autoset=1\n"},
        {"BtnOk", nullptr, Qt::Key_Return, "webport=10506\n"},
        {"BtnCancle", nullptr, Qt::Key_Return, nullptr}, // a focused button is pressed itself
        {"MaskEditWebport", "8080", Qt::Key_Escape, nullptr},
        {"edtip", "10.0.0.9", Qt::Key_Escape, nullptr},
        {"CheckBox", nullptr, Qt::Key_Escape, nullptr},
        {"BtnOk", nullptr, Qt::Key_Escape, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.focus) + (c.key == Qt::Key_Escape ? " Escape" : " Enter"));
        // The file is removed first, so that iniExists tells whether this row saved.
        std::filesystem::remove(paths.iniFileName());
        trel::ui::MessageBoxes::reset();
        TFrmSetUp dlg(paths, nullptr, addresses({"192.168.1.5"}));
        showActive(dlg);
        // The first focus is on "保存"; the user then moves to a field and types.
        EXPECT_EQ(QApplication::focusWidget(), dlg.findChild<QPushButton*>("BtnOk"));
        dlg.findChild<QWidget*>(c.focus)->setFocus();
        QWidget* focused = QApplication::focusWidget();
        if (c.typed) {
            // Ctrl+A selects the existing text, so the typed characters replace it.
            QTest::keyClick(focused, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(focused, QString::fromLatin1(c.typed));
        }
        // Focus is read again here because the widget that holds it may differ from the one it was
        // set on.
        QTest::keyClick(QApplication::focusWidget(), c.key);
        ASSERT_TRUE(answered(dlg));

        const bool saved = c.savedLine != nullptr;
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), saved ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(iniExists(), saved);
        EXPECT_EQ(shownTexts(), saved ? std::vector<QString> {Saved} : std::vector<QString> {});
        if (saved) {
            EXPECT_NE(iniText().find(c.savedLine), std::string::npos) << iniText();
        }
    }

    // Enter runs the checks of "保存": a refused value keeps the dialog open with nothing written.
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    showActive(dlg);
    box(dlg, "MaskEditport")->setFocus();
    box(dlg, "MaskEditport")->selectAll();
    QTest::keyClicks(box(dlg, "MaskEditport"), "0");
    // The recorders are cleared after typing, so only the effects of the Enter key are counted.
    trel::ui::MessageBoxes::reset();
    std::filesystem::remove(paths.iniFileName());
    QTest::keyClick(box(dlg, "MaskEditport"), Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(shownTexts(), std::vector<QString> {QStringLiteral("业务服务器端口必须在1到65535之间！")});
    EXPECT_FALSE(iniExists());
}

// The settings path is a folder, so the write throws trel::Error naming the path. No push is
// attempted and no box is shown, leaving the result at 0.
TEST_F(SetUpDialog, RefusedSettingsWriteStopsBeforeThePush)
{
    // A folder in the file's place refuses the write, for root as well.
    std::filesystem::create_directories(paths.iniFileName());
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    dlg.FormShow();
    try {
        dlg.BtnOkClick();
        ADD_FAILURE() << "no error";
    } catch (const trel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + paths.iniFileName() + ": not a regular file");
    }
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
    EXPECT_EQ(dlg.result(), 0);
}

// A quoted serverip is read without its quotes. With the lookup failing, the combo has no items
// but still shows the stored address as its text.
TEST_F(SetUpDialog, UnresolvableHostLeavesTheListEmptyAndShowsTheStoredAddress)
{
    writeIni("[PortSetup]\nserverip=\"10.0.0.5\"\n");
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    dlg.FormShow();
    EXPECT_EQ(ip(dlg)->count(), 0);
    EXPECT_EQ(ip(dlg)->currentText(), "10.0.0.5");
}

// Cancel closes as rejected even after an edit; nothing is written and nothing is sent.
TEST_F(SetUpDialog, CancelWritesAndSendsNothing)
{
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    showActive(dlg);
    box(dlg, "MaskEditWebport")->setText("8080");
    dlg.findChild<QPushButton*>("BtnCancle")->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(iniExists());
    EXPECT_TRUE(transport.sent.empty());
}

// Captions are checked without showing the dialog. The tab order is read by walking the circular
// focus chain from BtnOk and noting each expected name the first time it appears. The 100-step
// limit ends the walk if a name is missing.
TEST_F(SetUpDialog, CaptionsAndTabOrder)
{
    TFrmSetUp dlg(paths, nullptr, unresolvable());
    EXPECT_EQ(dlg.windowTitle(), "基础信息设置");
    EXPECT_EQ(check(dlg)->text(), "服务器端口与地址变更后同步更新配置");
    EXPECT_EQ(dlg.findChild<QPushButton*>("BtnOk")->text(), "保存");
    EXPECT_EQ(dlg.findChild<QPushButton*>("BtnCancle")->text(), "取消");

    const QStringList expected = {
        "BtnOk", "BtnCancle", "MaskEditWebport", "MaskEditport", "CheckBox", "edtip", "EdtFileSize", "Edtwebworkcount"};
    QStringList order;
    QWidget* w = dlg.findChild<QPushButton*>("BtnOk");
    // Because the chain wraps around, the step limit is what stops the loop when a name never
    // appears.
    for (int i = 0; i < 100 && order.size() < expected.size(); ++i, w = w->nextInFocusChain()) {
        if (expected.contains(w->objectName()) && !order.contains(w->objectName())) {
            order << w->objectName();
        }
    }
    EXPECT_EQ(order, expected);
}

TEST_F(SetUpDialog, PushIsAwaitedWithoutBlockingAndTheCloseMessageAbortsIt)
{
    // Answered: the dialog says it waits, ignores input meanwhile, then confirms and closes.
    // Not answered: the close message closes it at once and the request ends.
    for (const bool closeMessage : {false, true}) {
        SCOPED_TRACE(closeMessage ? "close message" : "answered");
        trel::ui::MessageBoxes::reset();
        // HeldTransport keeps the request pending until it is answered or cancelled. It replaces
        // the default transport for this round, and the fixture's transport is restored at the
        // end.
        trel::test::HeldTransport held;
        trel::channel::setDefaultTransportForTesting(&held);
        {
            TFrmSetUp dlg(paths, nullptr, unresolvable());
            showActive(dlg);
            QTest::mouseClick(dlg.findChild<QPushButton*>("BtnOk"), Qt::LeftButton);
            // The request reaches the transport only after the settings file has been written.
            ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived() == 1; }));
            EXPECT_TRUE(iniExists()) << "the settings are written before the push";
            auto* status = dlg.findChild<QLabel*>("LblWaiting");
            EXPECT_FALSE(status->text().isEmpty());

            // A timer that fires during the wait shows that the event loop keeps running.
            bool timerFired = false;
            QTimer::singleShot(10, &dlg, [&] { timerFired = true; });
            EXPECT_TRUE(QTest::qWaitFor([&] { return timerFired; }));
            // Clicks and keys during the wait must not start a second push, close the dialog or
            // show a box.
            QTest::mouseClick(dlg.findChild<QPushButton*>("BtnOk"), Qt::LeftButton);
            QTest::mouseClick(dlg.findChild<QPushButton*>("BtnCancle"), Qt::LeftButton);
            QTest::keyClick(box(dlg, "MaskEditport"), Qt::Key_Escape);
            QTest::keyClick(box(dlg, "MaskEditport"), Qt::Key_Return);
            QApplication::processEvents();
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_TRUE(trel::ui::MessageBoxes::shown().empty());
            EXPECT_EQ(held.arrived(), 1);

            if (closeMessage) {
                // Rejecting all open dialogs stands for the close message here.
                rejectOpenDialogs();
                EXPECT_FALSE(dlg.isVisible());
                EXPECT_EQ(dlg.result(), QDialog::Rejected);
            } else {
                // The empty JSON object counts as a readable answer, so the Saved text follows and
                // the waiting label is cleared.
                held.answer(FakeTransport::answer("{}"));
                ASSERT_TRUE(answered(dlg));
                EXPECT_EQ(shownTexts(), std::vector<QString> {Saved});
                EXPECT_EQ(dlg.result(), QDialog::Accepted);
                EXPECT_TRUE(status->text().isEmpty());
            }
        } // the dialog goes once its request has ended
        // Only the aborted round cancels its request. No confirmation box appears for it, even
        // after pending events run.
        EXPECT_EQ(held.cancelled(), closeMessage ? 1 : 0);
        QApplication::processEvents();
        EXPECT_EQ(trel::ui::MessageBoxes::shown().size(), closeMessage ? 0u : 1u);
        trel::channel::setDefaultTransportForTesting(&transport);
    }
}
