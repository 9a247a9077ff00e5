// The windows' titles as the X server holds them (what the task bar, the window switcher and
// `xdotool getwindowname` show), under a private Xvfb display: none of them gets the application's
// display name appended, the main window with another caption included.
#include "TestSupport.h"
#include "platform/WindowTitle.h"
#include "ui/about/Utrelabout.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"
#include "ui/config/FrmDbPWSetting.h"
#include "ui/config/USetUp.h"

#include <QMessageBox>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passing environ lets Xvfb inherit this process's environment as it stands before DISPLAY is set
// below.
extern char** environ;

namespace {

// Matches the last expected title, so the main window is checked with a caption other than the
// display name.
const QString Caption = QStringLiteral("网格服务管理");

// Reads the title over Qt's own X connection, so it reports what the server stores rather than
// Qt's copy; a failed read fails the test and yields an empty string.
std::string titleOnTheServer(QWidget& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    std::string title;
    EXPECT_TRUE(trel::platform::readX11WindowTitle(x11->connection(), uint32_t(window.winId()), title));
    return title;
}

// Waiting for exposure and then processing events lets the title reach the server before it is
// read back.
void showAndSettle(QWidget& window)
{
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
}

} // namespace

TEST(WindowTitles, StayExactlyAsGivenWhateverTheDisplayName)
{
    // The X11 native interface used by titleOnTheServer exists only on the xcb platform.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The message box takes this same name as its title, so its expected title doubles as the
    // display name.
    ASSERT_EQ(QGuiApplication::applicationDisplayName(), trel::ui::ApplicationTitle);
    trel::test::TempDir dir;
    std::filesystem::create_directories(dir.file("install/bin"));
    const auto paths = trel::AppPaths::forExecutable(dir.file("install/bin/trelgridmanage"), dir.file("profile"));

    std::vector<std::unique_ptr<QWidget>> windows;
    windows.push_back(std::make_unique<trel::ui::TFrmSetUp>(
        paths, nullptr, [] { return std::optional<std::vector<std::string>>(); }));
    windows.push_back(std::make_unique<trel::ui::TFrm_DbPWSetting>(paths, nullptr));
    windows.push_back(std::make_unique<trel::ui::TFrmtrelabout>(nullptr));
    windows.push_back(std::make_unique<QMessageBox>(QMessageBox::Information, trel::ui::ApplicationTitle, "x"));
    auto main = std::make_unique<QWidget>();
    main->setWindowTitle(Caption); // a caption from the settings file, not the display name
    windows.push_back(std::move(main));

    const std::string expected[] = {"基础信息设置", "设置数据库密码", "关于", "岚拓网格服务器", "网格服务管理"};
    // expected is indexed in step with windows, so the push order above must match its order.
    for (size_t i = 0; i < windows.size(); ++i) {
        showAndSettle(*windows[i]);
        EXPECT_EQ(windows[i]->windowTitle().toStdString(), expected[i]);
        EXPECT_EQ(titleOnTheServer(*windows[i]), expected[i]);
    }

    // A title changed while the window is shown stays exact too.
    windows[0]->setWindowTitle(QStringLiteral("改过的标题"));
    // Lets the changed title reach the server before it is read back.
    QApplication::processEvents();
    EXPECT_EQ(titleOnTheServer(*windows[0]), "改过的标题");
}

// Starts a private X server, then the application on it.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // With -displayfd, Xvfb picks a free display and writes its number into fds[1], so no fixed
    // number can clash with another server.
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const std::string displayFd = std::to_string(fds[1]);
    const char* const xvfbArgs[]
        = {"Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
    pid_t xvfb = 0;
    if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char* const*>(xvfbArgs), environ) != 0) {
        std::fprintf(stderr, "Xvfb cannot be started (scripts/deps.sh installs it)\n");
        return 1;
    }
    // Closing the parent's write end makes read see end of file if Xvfb exits without writing,
    // instead of blocking.
    close(fds[1]);
    // One byte is held back so number stays null-terminated for the find below.
    char number[16] = {};
    const ssize_t got = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    if (got <= 0) {
        std::fprintf(stderr, "Xvfb gave no display number\n");
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        return 1;
    }
    // The number is cut at its newline, so "1\n" gives ":1"; without a newline find returns npos
    // and all bytes read are kept.
    const std::string display = ":" + std::string(number, size_t(got)).substr(0, std::string(number).find('\n'));
    setenv("DISPLAY", display.c_str(), 1);
    // Both are set before the application is built, since Qt chooses its platform and display at
    // construction.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 1;
    {
        trel::ui::TrelApplication app(argc, argv);
        trel::ui::MessageBoxes::setTestMode(true);
        result = RUN_ALL_TESTS();
    }
    // waitpid reaps Xvfb so no server outlives the tests, whatever their result.
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return result;
}
