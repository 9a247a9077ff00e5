// The whole manager in this process (real process table, real signals, real dialogs) gets the
// close message while it is in one of its busy states; it must end its loop with the server
// stopped, within a few seconds, and start nothing afterwards.
#include "TestSupport.h"
#include "platform/SignalPipe.h"
#include "server/ServerLauncher.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/Manager.h"
#include "ui/main/umain.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace trel;
using namespace std::chrono_literals;
using trel::test::SilentListener;
using trel::test::TempDir;
using trel::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Servers (our helper) that this process launched and that still run.
int childServers()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = trel::test::readFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(trelnode)") == std::string::npos) {
            continue;
        }
        char state = '?';
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) == 2 && parent == ::getpid()
            && state != 'Z') {
            ++count;
        }
    }
    return count;
}

struct StateCase
{
    const char* name;
    bool sendsRequest;
    // Brings the manager into the state; runs inside its event loop.
    std::function<void(ui::TFrmMain&)> enter;
};

// Clicks `button` of the modal dialog once it is up.
void clickInModal(const char* button)
{
    QTimer::singleShot(200, [button] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* target = modal->findChild<QPushButton*>(QString::fromLatin1(button))) {
                target->click();
            }
        }
    });
}

const StateCase stateCases[] = {
    {"settings dialog open", false, [](ui::TFrmMain& w) { w.deps().openSetUp(w); }},
    {"database dialog open", false, [](ui::TFrmMain& w) { w.deps().openDbSetting(w); }},
    {"about box open", false, [](ui::TFrmMain& w) { w.deps().openAbout(w); }},
    {"settings saved, request waiting for the server",
     true,
     [](ui::TFrmMain& w) {
         clickInModal("BtnOk"); // saves and tells the server, which never answers
         w.deps().openSetUp(w);
     }},
};

class ManagerStates : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GT(listener.port(), 0);
        fs::create_directories(dir.file("inst/bin"));
        fs::copy_file(TRELNODE_HELPER, dir.file("inst/bin/trelnode"));
        paths = AppPaths::forExecutable(dir.file("inst/bin/trelgridmanage"), dir.file("profile"));
        paths.autostartFolder = dir.file("autostart");
        writeFile(paths.iniFileName(),
                  "[BaseSetup]\nautorun=1\nautostart=0\n[PortSetup]\nisfirstrun=0\nwebport="
                      + std::to_string(listener.port()) + "\n");
        ui::MessageBoxes::reset();
    }
    void TearDown() override { platform::SignalPipe::clearTermination(); }

    SilentListener listener;
    TempDir dir;
    AppPaths paths;
};

} // namespace

TEST_F(ManagerStates, CloseMessageEndsEveryBusyState)
{
    for (const StateCase& row : stateCases) {
        SCOPED_TRACE(row.name);
        platform::SignalPipe::clearTermination();
        ui::Manager manager(paths);
        ui::TFrmMain& window = manager.window();
        int launchedServer = 0;
        QTimer::singleShot(300, &window, [&] {
            launchedServer = window.launcher().exehandle();
            row.enter(window);
        });
        std::thread closeMessage([] {
            std::this_thread::sleep_for(1500ms);
            ::kill(::getpid(), SIGTERM);
        });
        const auto started = std::chrono::steady_clock::now();
        const int code = manager.run();
        const auto took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        closeMessage.join();
        std::cout << "[          ] " << row.name << ": loop ended after " << took.count() << " ms\n";

        EXPECT_EQ(code, 0);
        EXPECT_EQ(listener.connections() > 0, row.sendsRequest);
        EXPECT_TRUE(window.exitDone());
        EXPECT_GT(launchedServer, 0) << "the server ran while the state was entered";
        // Whatever was still queued runs now; it must not start a server again.
        QTimer::singleShot(500, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        EXPECT_EQ(window.launcher().exehandle(), 0);
        EXPECT_EQ(childServers(), 0) << "a server was started after the exit";
        EXPECT_EQ(::kill(launchedServer, 0), -1) << "the server has ended and was reaped";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}
