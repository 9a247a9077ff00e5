/*
 * Tests of the main manager window, built from injected fakes that record process launches and
 * terminations, first-start requests, browser URLs and dialog openings instead of performing them.
 * Each test writes the settings file with writeIni and calls create(), which constructs the window
 * and runs FormCreate, where the whole start sequence happens. It then inspects widgets, timers,
 * the tray icon, the files under the temporary installation and the message boxes recorded by
 * MessageBoxes. Because gtest makes a fresh fixture per test, every record starts empty.
 */
#include "DialogFixture.h"
#include "QtPrinting.h"
#include "TestSupport.h"
#include "core/TSetupIni.h"
#include "fakes/Fakes.h"
#include "platform/Autostart.h"
#include "server/FirstStart.h"
#include "server/ProcessApi.h"
#include "server/ServerLauncher.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/TrayIcon.h"
#include "ui/main/umain.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace trel;
using trel::test::FakeFirstStart;
using trel::test::FakeProcesses;
using trel::test::readFile;
using trel::test::TempDir;
using trel::test::writeFile;
using trel::ui::MessageBoxes;
using trel::ui::TFrmMain;

namespace {

// A temporary installation <root>/bin/ with the manager's settings file and an autostart folder.
class MainWindowTest : public trel::test::DialogTest
{
protected:
    // The base fixture runs first so that dir and paths exist before the autostart folder is
    // placed inside the temporary directory.
    void SetUp() override
    {
        DialogTest::SetUp();
        paths.autostartFolder = dir.file("autostart");
        ::mkdir(paths.autostartFolder.c_str(), 0755);
    }

    // Every dependency points at this fixture's fakes and counters. trayAvailable is captured by
    // value, so each window keeps the answer it was built with. Since FormCreate runs before
    // returning, launches, first-start requests and message boxes are already recorded when the
    // caller gets the window.
    std::unique_ptr<TFrmMain> create(bool trayAvailable = true)
    {
        ui::MainWindowDeps deps;
        deps.paths = paths;
        deps.processes = &processes;
        deps.firstStart = &firstStart;
        deps.openBrowser = [this](const std::string& url) { urls.push_back(url); };
        deps.trayAvailable = [trayAvailable] { return trayAvailable; };
        deps.openSetUp = [this](TFrmMain&) { ++openedSetUp; };
        deps.openAbout = [this](TFrmMain&) { ++openedAbout; };
        deps.openAutoBackup = [this](TFrmMain&) { ++openedAutoBackup; };
        auto window = std::make_unique<TFrmMain>(deps);
        // The start sequence runs here, not in the constructor; TrayThatAppearsLate relies on this
        // split to attach a signal spy in between.
        window->FormCreate();
        return window;
    }

    // The entry file the platform layer places in this fixture's autostart folder; tests check
    // whether it exists and what it contains.
    std::string entry() const { return platform::autostartEntryPath(paths.autostartFolder); }

    // What the window asked for, kept so that the tests can compare it afterwards.
    FakeProcesses processes;
    FakeFirstStart firstStart;
    std::vector<std::string> urls;
    int openedSetUp = 0;
    int openedAbout = 0;
    int openedAutoBackup = 0;
};

// Renders at 24×24 so that one pixel can be compared. A 16×16 source is scaled up, so pixel (8, 8)
// still lies inside its fill.
QImage imageOf(const QIcon& icon)
{
    return icon.pixmap(24, 24).toImage();
}

} // namespace

// With no settings file, autorun counts as on. The window launches trelnode from the manager
// folder, sends one first-start request, and opens the browser at the address returned for it. It
// leaves only the stop action enabled. The file written afterwards holds isfirstrun=0 but no
// BaseSetup section.
TEST_F(MainWindowTest, FirstStartWithoutSettingsFile)
{
    auto window = create();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("岚拓网格服务器"));
    EXPECT_EQ(window->tray().hint(), QStringLiteral("岚拓网格服务器"));
    EXPECT_TRUE(window->tray().btnabout->isVisible());
    EXPECT_TRUE(window->ChkAutoRun->isChecked());
    EXPECT_FALSE(window->ChkAutoStart->isChecked());
    ASSERT_EQ(processes.launches.size(), 1u);
    EXPECT_EQ(processes.launches[0].program, paths.managerFolder + "trelnode");
    EXPECT_EQ(processes.launches[0].workingDirectory, paths.managerFolder);
    ASSERT_EQ(firstStart.requests.size(), 1u);
    EXPECT_EQ(firstStart.requests[0].url, "http://localhost:10506/route.lua");
    EXPECT_EQ(firstStart.requests[0].serverip, "192.0.2.7");
    EXPECT_EQ(urls, std::vector<std::string> {"http://192.0.2.7:10506"});
    EXPECT_EQ(window->StatusPanel0->text(), QStringLiteral("状态"));
    EXPECT_EQ(window->StatusPanel1->text(), QStringLiteral("服务器已运行"));
    EXPECT_FALSE(window->ServerStart->isEnabled());
    EXPECT_FALSE(window->RzBitBtnStart->isEnabled());
    EXPECT_TRUE(window->ServerEnd->isEnabled());
    // While the server runs, its status is polled every 10000 ms.
    EXPECT_TRUE(window->Timisrun->isActive());
    EXPECT_EQ(window->Timisrun->interval(), 10000);
    // The autostart checkbox starts unchecked, so no entry is created at start.
    EXPECT_FALSE(test::fileExists(entry())) << "no handler runs with the defaults";
    const std::string ini = readFile(paths.iniFileName());
    EXPECT_EQ(ini.find("BaseSetup"), std::string::npos);
    EXPECT_NE(ini.find("isfirstrun=0"), std::string::npos);
}

// The value is surrounded by blanks and still reads as off. The checkbox handler then rewrites the
// key, so the file ends up as autorun=0 without the blanks.
TEST_F(MainWindowTest, AutorunOffLaunchesNothingAndWritesTheKeyAgain)
{
    writeIni("[BaseSetup]\nautorun = 0 \n");
    auto window = create();
    EXPECT_TRUE(processes.launches.empty());
    EXPECT_TRUE(urls.empty());
    EXPECT_FALSE(window->ChkAutoRun->isChecked());
    EXPECT_EQ(window->StatusPanel1->text(), QStringLiteral("服务器已停止"));
    EXPECT_TRUE(window->ServerStart->isEnabled());
    EXPECT_FALSE(window->ServerEnd->isEnabled());
    EXPECT_EQ(readFile(paths.iniFileName()), "[BaseSetup]\nautorun=0\n") << "the click handler wrote it again";
}

// ShowAbout values 0 and 2 hide the About item, while 1, a non-number and an absent key show it.
// MainCaption is present but empty in every row, and the title and tray hint stay empty instead of
// falling back to the product name.
TEST_F(MainWindowTest, ShowAboutAndCaptionFromTheIniSection)
{
    struct Case
    {
        std::string showAbout;
        bool visible;
    } cases[] = {{"ShowAbout=0\n", false},
                 {"ShowAbout=1\n", true},
                 {"ShowAbout=2\n", false},
                 {"ShowAbout=abc\n", true},
                 {"", true}};
    for (const auto& c : cases) {
        writeIni("[BaseSetup]\nautorun=0\n[Ini]\nMainCaption=\n" + c.showAbout);
        auto window = create();
        EXPECT_EQ(window->tray().btnabout->isVisible(), c.visible) << c.showAbout;
        EXPECT_EQ(window->windowTitle(), QString()) << "a present empty caption stays empty";
        EXPECT_EQ(window->tray().hint(), QString());
    }
}

// A MainCaption renames only the window and the tray hint. The application display name keeps the
// product name, and message box captions use that display name.
TEST_F(MainWindowTest, CaptionNamesTheWindowAndTrayButTheApplicationKeepsTheProductName)
{
    writeIni("[BaseSetup]\nautorun=0\n[Ini]\nMainCaption=网格服务管理\n");
    auto window = create();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("网格服务管理"));
    EXPECT_EQ(window->tray().hint(), QStringLiteral("网格服务管理"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("岚拓网格服务器"));
    MessageBoxes::information(QStringLiteral("x"));
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].caption, QStringLiteral("岚拓网格服务器"));
}

// A Maintray name that is missing from the manager folder keeps the built-in icon. An existing
// file replaces both the tray icon and the window icon, and neither case raises a message box.
TEST_F(MainWindowTest, MaintrayReplacesTrayAndWindowIconOnlyWhenTheFileExists)
{
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // A solid red 16×16 image makes it easy to tell the custom icon from the built-in one by a
    // single pixel.
    ASSERT_TRUE(red.save(QString::fromStdString(paths.managerFolder + "custom.png")));

    writeIni("[BaseSetup]\nautorun=0\n[Ini]\nMaintray=missing.png\n");
    auto builtIn = create();
    const QImage builtInImage = imageOf(builtIn->tray().icon());
    EXPECT_NE(builtInImage.pixelColor(8, 8), QColor(Qt::red));

    writeIni("[BaseSetup]\nautorun=0\n[Ini]\nMaintray=custom.png\n");
    auto custom = create();
    EXPECT_EQ(imageOf(custom->tray().icon()).pixelColor(8, 8), QColor(Qt::red));
    EXPECT_EQ(imageOf(custom->windowIcon()).pixelColor(8, 8), QColor(Qt::red));
    EXPECT_TRUE(MessageBoxes::shown().empty());
}

// MainLeft names a file that exists but is not an image. Autorun is left at its default of on, so
// the absence of any launch shows that the sequence stopped at the failed load, with one plain box
// naming the file.
TEST_F(MainWindowTest, UnreadablePictureEndsTheStartSequenceWithAMessage)
{
    writeFile(paths.managerFolder + "broken.png", "not a picture");
    writeIni("[Ini]\nMainLeft=broken.png\n");
    auto window = create();
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].kind, MessageBoxes::Kind::Plain);
    EXPECT_NE(MessageBoxes::shown()[0].text.indexOf(QStringLiteral("broken.png")), -1);
    EXPECT_TRUE(processes.launches.empty()) << "the rest of the sequence is skipped";
}

// With a tray, closing hides the window but terminates nothing: the launcher still reports status
// 1 and the poll timer keeps running. Without a tray, closing minimizes instead, so the window
// never disappears.
TEST_F(MainWindowTest, CloseHidesIntoTheTrayAndLeavesTheServerAlone)
{
    auto window = create();
    window->show();
    ASSERT_TRUE(window->isVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(processes.terminated.empty());
    EXPECT_EQ(window->launcher().TrelServerStatus(), 1);
    EXPECT_TRUE(window->Timisrun->isActive());

    auto noTray = create(false);
    noTray->show();
    noTray->close();
    EXPECT_TRUE(noTray->isVisible()) << "without a notification area the window stays reachable";
    EXPECT_TRUE(noTray->isMinimized());
}

// The tray's exit item terminates exactly one process, 4242, stops the poll timer and emits
// exitConfirmed exactly once.
TEST_F(MainWindowTest, ExitStopsTheServerAndEndsTheLoop)
{
    auto window = create();
    QSignalSpy exited(window.get(), &TFrmMain::exitConfirmed);
    window->tray().btnexit->trigger();
    EXPECT_EQ(processes.terminated, std::vector<int> {4242});
    EXPECT_FALSE(window->Timisrun->isActive());
    EXPECT_EQ(exited.count(), 1);
}

// After a stop, the tray's stop item is disabled and its start item enabled. A failed launch then
// shows the system error text in one box and leaves the status at stopped.
TEST_F(MainWindowTest, StopAndStartFromTheActions)
{
    auto window = create();
    window->ServerEnd->trigger();
    EXPECT_EQ(window->StatusPanel1->text(), QStringLiteral("服务器已停止"));
    EXPECT_FALSE(window->Timisrun->isActive());
    EXPECT_FALSE(window->tray().btnstop->isEnabled());
    EXPECT_TRUE(window->tray().btnstart->isEnabled());

    processes.launchFails = true;
    window->ServerStart->trigger();
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].text, QStringLiteral("No such file or directory"));
    EXPECT_EQ(window->StatusPanel1->text(), QStringLiteral("服务器已停止"));
}

// With autostart=1, a missing entry is written at start, but an existing entry with different text
// is kept untouched. Unchecking removes the entry and stores 0. Checking again writes an entry for
// the current executable path, not the old text.
TEST_F(MainWindowTest, AutostartOnBringsBackADeletedEntryAndKeepsAnExistingOne)
{
    writeIni("[BaseSetup]\nautorun=0\nautostart=1\n");
    {
        auto window = create();
        EXPECT_TRUE(window->ChkAutoStart->isChecked());
        ASSERT_TRUE(test::fileExists(entry()));
        EXPECT_EQ(readFile(entry()), platform::autostartEntryText(paths.executablePath));
    }
    writeFile(entry(), "[Desktop Entry]\nExec=/old/place/trelgridmanage\n");
    {
        auto window = create();
        EXPECT_EQ(readFile(entry()), "[Desktop Entry]\nExec=/old/place/trelgridmanage\n");
        window->ChkAutoStart->click(); // off: removed
        EXPECT_FALSE(test::fileExists(entry()));
        EXPECT_EQ(TSetupIni(paths.iniFileName()).ReadString("BaseSetup", "autostart", ""), "0");
        window->ChkAutoStart->click(); // on again: the current path
        EXPECT_EQ(readFile(entry()), platform::autostartEntryText(paths.executablePath));
    }
}

// In a read-only autostart folder, enabling autostart fails with one error box carrying the
// platform message. The checkbox stays checked, and autostart=1 is already saved because the key
// is written before the entry.
TEST_F(MainWindowTest, AutostartFolderThatCannotBeWritten)
{
    writeIni("[BaseSetup]\nautorun=0\n");
    ::chmod(paths.autostartFolder.c_str(), 0555);
    auto window = create();
    window->ChkAutoStart->click();
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].kind, MessageBoxes::Kind::Error);
    EXPECT_EQ(MessageBoxes::shown()[0].text, QStringLiteral("Failed to set data for 'trelgridmanage'"));
    EXPECT_TRUE(window->ChkAutoStart->isChecked());
    EXPECT_TRUE(TSetupIni(paths.iniFileName()).ReadBool("BaseSetup", "autostart", false)) << "written first";
    EXPECT_FALSE(test::fileExists(entry()));

    // At start-up the same error ends the start sequence with a plain message box.
    MessageBoxes::reset();
    // The next window reads autostart=1 and hits the same failure during FormCreate.
    auto next = create();
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].kind, MessageBoxes::Kind::Plain);
}

// Address and web port are read once at start; rewriting the file afterwards changes no URL. Each
// page action and label link builds its URL from the values kept in memory. Both the system-setup
// item and Label4 open the settings dialog, hence the count of 2.
TEST_F(MainWindowTest, PagesUseTheValuesInMemoryAndDialogsOpenFresh)
{
    writeIni("[BaseSetup]\nautorun=0\n[PortSetup]\nserverip=srv.example\nwebport=8080\n");
    auto window = create();
    writeIni("[BaseSetup]\nautorun=0\n[PortSetup]\nserverip=changed\nwebport=1\n");
    window->tray().N3->trigger();
    window->tray().btnclient->trigger();
    window->tray().btnmanage->trigger();
    emit window->Label3->linkActivated(QStringLiteral("#"));
    emit window->Label1->linkActivated(QStringLiteral("#"));
    EXPECT_EQ(urls,
              (std::vector<std::string> {"http://srv.example:8080/#/index",
                                         "http://srv.example:8080/#/pc/message",
                                         "http://srv.example:8080/admin.html",
                                         "http://srv.example:8080/#/pc/message",
                                         "http://srv.example:8080/admin.html"}));
    window->tray().btnsystemsetup->trigger();
    emit window->Label4->linkActivated(QStringLiteral("#"));
    window->tray().btnabout->trigger();
    window->tray().btnAutoBackup->trigger();
    EXPECT_EQ(openedSetUp, 2);
    EXPECT_EQ(openedAbout, 1);
    EXPECT_EQ(openedAutoBackup, 1);
}

// The tray menu is read in order, with separators written as "-". The three data items are present
// in the menu even though they are hidden by default.
TEST_F(MainWindowTest, TrayMenuOrderAndHiddenItems)
{
    writeIni("[BaseSetup]\nautorun=0\n");
    auto window = create();
    QStringList names;
    for (QAction* action : window->tray().PopupMenuMain->actions()) {
        names << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    EXPECT_EQ(names.join(QLatin1Char('|')),
              QStringLiteral("运行|停止|基础设置|数据库设置|-|数据备份|数据恢复|自动备份…|-|打开微站门户|打开即时通讯|"
                             "打开管理后台|-|关于|退出"));
    EXPECT_FALSE(window->tray().btnDataBack->isVisible());
    EXPECT_FALSE(window->tray().btnDataRecovery->isVisible());
    EXPECT_FALSE(window->tray().btnAutoBackup->isVisible());
}

// The first RestoreApp and left click show the window and set HideOnMinimize; the second pair
// hides it and clears the flag.
TEST_F(MainWindowTest, LeftClicksToggleShowAndHide)
{
    writeIni("[BaseSetup]\nautorun=0\n");
    auto window = create();
    window->RestoreApp();
    window->RztrayserverLButtonUp();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->HideOnMinimize);
    window->RestoreApp();
    window->RztrayserverLButtonUp();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->HideOnMinimize);
}

// Only ShowDataMenu=1 shows the backup, restore and schedule items. An absent key, 0, 2 and a
// non-number all hide them, unlike ShowAbout, where a non-number shows the item.
TEST_F(MainWindowTest, ShowDataMenuShowsBackupAndRestoreOnlyForOne)
{
    struct Case
    {
        std::string line;
        bool visible;
    } cases[] = {{"", false},
                 {"ShowDataMenu=0\n", false},
                 {"ShowDataMenu=1\n", true},
                 {"ShowDataMenu=2\n", false},
                 {"ShowDataMenu=yes\n", false}};
    for (const auto& c : cases) {
        writeIni("[BaseSetup]\nautorun=0\n[Ini]\n" + c.line);
        auto window = create();
        EXPECT_EQ(window->tray().btnDataBack->isVisible(), c.visible) << c.line;
        EXPECT_EQ(window->tray().btnDataRecovery->isVisible(), c.visible) << c.line;
        EXPECT_EQ(window->tray().btnAutoBackup->isVisible(), c.visible) << c.line;
        EXPECT_TRUE(window->tray().btnabout->isVisible()) << "the other switch is untouched";
    }
}

// Without a notification area at start the window stays reachable; the icon is made when one
// appears, and from then on closing the window hides it into the tray.
TEST_F(MainWindowTest, TrayThatAppearsLate)
{
    writeIni("[BaseSetup]\nautorun=0\n");
    bool trayThere = false;
    // The dependencies are set up by hand instead of through create(), so that the spy on appeared
    // is connected before FormCreate runs.
    ui::MainWindowDeps deps;
    deps.paths = paths;
    deps.processes = &processes;
    deps.firstStart = &firstStart;
    // The flag is captured by reference, so setting it later changes what the window sees.
    deps.trayAvailable = [&trayThere] { return trayThere; };
    TFrmMain window(deps);
    QSignalSpy appeared(&window.tray(), &ui::TrayIcon::appeared);
    window.FormCreate();
    EXPECT_FALSE(window.tray().available());
    window.show();
    window.close();
    EXPECT_TRUE(window.isVisible());

    trayThere = true;
    // Once the lambda answers true, showing the tray emits appeared once and makes the icon
    // available.
    window.tray().show();
    EXPECT_EQ(appeared.count(), 1);
    EXPECT_TRUE(window.tray().available());
    // The earlier close only minimized the window, so it is restored before the second close,
    // which now hides it.
    window.showNormal();
    window.close();
    EXPECT_FALSE(window.isVisible());
}
