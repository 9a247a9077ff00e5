// The whole manager in this process (real process table, real signals, real dialogs) gets the
// close message while it is in one of its busy states; it must end its loop with the server
// stopped, within a few seconds, and start nothing afterwards.
#include "TestSupport.h"
#include "core/TSetupIni.h"
#include "platform/SignalPipe.h"
#include "server/ServerLauncher.h"
#include "ui/backup/ServerDataDialog.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/Manager.h"
#include "ui/main/umain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

namespace {

// The backup or restore dialog whose job runs on its worker thread, if any.
ui::ServerDataDialog* runningJobDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<ui::ServerDataDialog*>(widget); dialog && dialog->jobRunning()) {
            return dialog;
        }
    }
    return nullptr;
}

// Sets the path field of the open backup or restore dialog and clicks its OK button.
void startInModal(const std::string& path)
{
    QTimer::singleShot(200, [path] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<ui::ServerDataDialog*>(widget); dialog && dialog->isVisible()) {
                dialog->EdtPath->setText(QString::fromStdString(path));
                dialog->BtnOk->click();
                return;
            }
        }
    });
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The close message while a backup or restore runs on its worker thread: the job is abandoned
// at a safe point (nothing half-written under a real name, no temporary file left), the server
// stays stopped and the manager ends.
TEST_F(ManagerStates, CloseMessageDuringBackupAndRestore)
{
    const std::string dataFolder = paths.serverDataFolder;
    const std::string database = paths.serverDatabaseFile();
    const std::string backups = dir.file("backups");
    fs::create_directories(dataFolder);
    fs::create_directories(backups);
    writeFile(database, std::string(4096, 'A'));
    // A large archive to restore (zeros, stored), made by Info-ZIP.
    const std::string big = dir.file("big/treldb.sqlite3");
    fs::create_directories(dir.file("big"));
    writeFile(big, "");
    fs::resize_file(big, 256u << 20);
    const std::string archive = backups + "/TRELGridData202601010000.zip";
    ASSERT_EQ(std::system(("cd '" + dir.file("big") + "' && zip -q -0 '" + archive + "' treldb.sqlite3").c_str()), 0);
    fs::remove_all(dir.file("big"));
    writeFile(paths.iniFileName(),
              "[BaseSetup]\nautorun=1\nautostart=0\n[PortSetup]\nisfirstrun=0\nwebport="
                  + std::to_string(listener.port()) + "\n[DataBack]\nBackPath=" + backups + "\n");

    struct JobCase
    {
        const char* name;
        std::function<void(ui::TFrmMain&)> enter;
    };
    const JobCase rows[] = {
        {"backup running",
         [&](ui::TFrmMain& w) {
             // The database grows large enough that the backup is still running when the close
             // message comes.
             fs::resize_file(database, 256u << 20);
             startInModal(backups);
             w.deps().openDataBack(w);
         }},
        {"restore running",
         [&](ui::TFrmMain& w) {
             fs::resize_file(database, 4096);
             startInModal(archive);
             w.deps().openDataRecovery(w);
         }},
    };
    for (const JobCase& row : rows) {
        SCOPED_TRACE(row.name);
        platform::SignalPipe::clearTermination();
        const auto backupsBefore = namesIn(backups);
        ui::Manager manager(paths);
        ui::TFrmMain& window = manager.window();
        int launchedServer = 0;
        bool sawJob = false;
        QTimer::singleShot(300, &window, [&] {
            launchedServer = window.launcher().exehandle();
            row.enter(window);
        });
        // The close message goes out as soon as the job runs on its thread.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!sawJob && runningJobDialog()) {
                sawJob = true;
                ::kill(::getpid(), SIGTERM);
            }
        });
        poll.start(5);
        const auto started = std::chrono::steady_clock::now();
        const int code = manager.run();
        const auto took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        poll.stop();
        std::cout << "[          ] " << row.name << ": loop ended after " << took.count() << " ms\n";

        EXPECT_TRUE(sawJob) << "the job never ran";
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(window.exitDone());
        EXPECT_GT(launchedServer, 0);
        QTimer::singleShot(500, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        EXPECT_EQ(runningJobDialog(), nullptr);
        EXPECT_EQ(window.launcher().exehandle(), 0);
        EXPECT_EQ(childServers(), 0) << "a server was started after the exit";
        // Nothing half-written under a real name, no temporary file left behind.
        EXPECT_EQ(namesIn(backups), backupsBefore);
        EXPECT_EQ(namesIn(dataFolder), std::vector<std::string> {"treldb.sqlite3"});
        const auto size = fs::file_size(database);
        EXPECT_TRUE(size == (256u << 20) || size == 4096u) << size;
    }
}

// The close message while a scheduled backup waits for the server to end: the manager ends,
// nothing is archived or recorded, and no server is started again.
TEST_F(ManagerStates, CloseMessageDuringAScheduledBackup)
{
    const std::string backups = dir.file("backups");
    writeFile(paths.iniFileName(),
              trel::test::readFile(paths.iniFileName()) + "[DataBack]\nBackPath=" + backups
                  + "\n[AutoBackup]\nEnabled=1\nTime=00:00\nLastRun=2000-01-01 00:00\n");
    writeFile(dir.file("inst/bin/ignore-term"), ""); // the server takes its 5 s before it is killed
    platform::SignalPipe::clearTermination();
    ui::Manager manager(paths);
    ui::TFrmMain& window = manager.window();
    bool held = false;
    QTimer::singleShot(300, &window, [&] {
        window.launcher().ServerStartExecute(); // refused while the scheduled run holds the server
        held = !ui::MessageBoxes::shown().empty();
    });
    std::thread closeMessage([] {
        std::this_thread::sleep_for(1500ms);
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(manager.run(), 0);
    closeMessage.join();
    QTimer::singleShot(500, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();

    EXPECT_TRUE(held) << "the scheduled run had started";
    EXPECT_TRUE(window.exitDone());
    EXPECT_EQ(childServers(), 0) << "a server was started after the exit";
    std::vector<std::string> archives;
    for (const auto& name : namesIn(backups)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
            archives.push_back(name);
        }
    }
    EXPECT_TRUE(archives.empty());
    EXPECT_EQ(TSetupIni(paths.iniFileName()).ReadString("AutoBackup", "LastRun", ""), "2000-01-01 00:00")
        << "left for the next manager to make up";
}
