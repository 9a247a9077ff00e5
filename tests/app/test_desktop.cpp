// The manager on a private session bus (and, for the tray, a private X display) with a stand-in
// for the desktop's services: a notification service that records every notice, and a tray
// service (StatusNotifierWatcher) that comes up after the manager.
#include "ManagerHarness.h"
#include "TestSupport.h"
#include "fakes/Fakes.h"
#include "platform/Network.h"
#include "ui/backup/UDataBack.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/DesktopNotifier.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QLineEdit>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;
using namespace trel::test;
namespace fs = std::filesystem;

namespace {

struct Notice
{
    std::string app, summary, body;
};

// The fake desktop as a child process, and what it recorded.
class FakeDesktop
{
public:
    explicit FakeDesktop(int watcherDelayMs)
    {
        std::string program = FAKE_DESKTOP;
        std::string file = recordFile();
        std::string delay = std::to_string(watcherDelayMs);
        char* argv[] = {program.data(), file.data(), delay.data(), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            m_pid = 0;
        }
    }
    ~FakeDesktop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            waitExit(m_pid, 5s);
        }
    }
    bool ready() const
    {
        return m_pid > 0 && waitUntil(10s, [&] { return lines().size() > 0 && lines()[0] == "ready"; });
    }
    std::string recordFile() const { return m_dir.file("record.txt"); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(fileExists(recordFile()) ? readFile(recordFile()) : std::string());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    std::vector<Notice> notices() const
    {
        std::vector<Notice> out;
        for (const auto& line : lines()) {
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, '\t');) {
                fields.push_back(field);
            }
            if (fields.size() == 4 && fields[0] == "notify") {
                out.push_back({fields[1], fields[2], fields[3]});
            }
        }
        return out;
    }
    std::vector<Notice> noticesTitled(const std::string& summary) const
    {
        std::vector<Notice> out;
        for (const auto& n : notices()) {
            if (n.summary == summary) {
                out.push_back(n);
            }
        }
        return out;
    }

private:
    TempDir m_dir;
    pid_t m_pid = 0;
};

// A TCP port of this test process: listening (held) or merely reserved and closed again (free).
int ephemeralPort(bool listen, int* fdOut = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || (listen && ::listen(fd, 4) != 0)) {
        return 0;
    }
    if (listen) {
        *fdOut = fd;
    } else {
        ::close(fd);
    }
    return ntohs(addr.sin_port);
}

std::string ownName()
{
    std::string name = readFile("/proc/self/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

class DesktopSession : public trel::test::ManagerRun
{
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        ManagerRun::SetUp();
    }
    // Ends the manager with the close message; true when it exits with 0.
    bool closeManager()
    {
        ::kill(manager, SIGTERM);
        const int code = waitExit(manager, 15s);
        manager = 0;
        return code == 0;
    }
};

} // namespace

TEST_F(DesktopSession, IconAppearsWithALateTrayAndAKilledServerIsReported)
{
    FakeDesktop desktop(3000);
    ASSERT_TRUE(desktop.ready());
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    writeFile(inst.ini(), "[PortSetup]\nisfirstrun=0\n");
    manager = inst.startManager({"QT_QPA_PLATFORM=xcb"});
    ASSERT_GT(manager, 0);

    // The icon registers with the tray service once that comes up, after the manager started.
    const std::string byManager = "\t" + std::to_string(manager);
    auto registeredAt = [&] {
        const auto lines = desktop.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("register\t", 0) == 0 && lines[i].size() > byManager.size()
                && lines[i].compare(lines[i].size() - byManager.size(), byManager.size(), byManager) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    ASSERT_TRUE(waitUntil(20s, [&] { return registeredAt() >= 0; })) << readFile(inst.dir.file("manager.log"));
    const auto lines = desktop.lines();
    const auto watcherAt = std::find(lines.begin(), lines.end(), "watcher") - lines.begin();
    EXPECT_LT(watcherAt, registeredAt()) << "the tray service came up after the manager";

    // A server killed from outside: relaunched by the watchdog, with a notice naming the signal.
    std::vector<int> servers;
    ASSERT_TRUE(waitUntil(10s, [&] { return !(servers = serverProcesses(manager)).empty(); }));
    ::kill(servers[0], SIGKILL);
    ASSERT_TRUE(waitUntil(15s, [&] { return !desktop.noticesTitled("服务器已重新启动").empty(); }))
        << readFile(inst.serverLog());
    const auto relaunched = desktop.noticesTitled("服务器已重新启动");
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(relaunched[0].app, "岚拓网格服务器");
    EXPECT_EQ(relaunched[0].body, "服务器意外退出（信号SIGKILL），已自动重新启动。");
    EXPECT_TRUE(closeManager());
}

// A server that ends at once: a notice for each of the first two relaunches, then one for the
// crash loop, and no more while it goes on. Notices need no tray.
TEST_F(DesktopSession, ServerEndingAtOnceGivesOneCrashLoopNotice)
{
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    writeFile(inst.ini(), "[PortSetup]\nisfirstrun=0\n");
    manager = inst.startManager({"TRELNODE_EXIT_CODE=3"});
    ASSERT_GT(manager, 0);
    ASSERT_TRUE(waitUntil(40s, [&] { return !desktop.noticesTitled("服务器反复退出").empty(); }));
    std::this_thread::sleep_for(11s); // one more relaunch, without a notice
    EXPECT_TRUE(closeManager());

    const auto loops = desktop.noticesTitled("服务器反复退出");
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].body, "服务器启动后不久已连续退出3次，仍每10秒重新启动一次。");
    const auto relaunches = desktop.noticesTitled("服务器已重新启动");
    ASSERT_EQ(relaunches.size(), 2u);
    for (const auto& n : relaunches) {
        EXPECT_EQ(n.body, "服务器意外退出（退出码3），已自动重新启动。");
    }

    const std::string log = readFile(inst.serverLog());
    EXPECT_NE(log.find("trelnode: ending at once with code 3"), std::string::npos) << "the server's own output";
    EXPECT_NE(log.find("服务器反复退出：启动后60秒内已连续退出3次"), std::string::npos) << log;
}

// The web port is held by another program (this test, under a name with markup characters): the
// crash-loop notice names it, and the name reaches the notification service as text, not markup.
TEST_F(DesktopSession, CrashLoopNoticeNamesTheHolderOfTheWebPort)
{
    const std::string realName = ownName();
    ASSERT_EQ(::prctl(PR_SET_NAME, "t<b>&"), 0);
    struct NameBack
    {
        std::string name;
        ~NameBack() { ::prctl(PR_SET_NAME, name.c_str()); }
    } nameBack {realName};
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    int held = -1;
    const int webport = ephemeralPort(true, &held);
    const int port = ephemeralPort(false);
    ASSERT_GT(webport, 0);
    ASSERT_GT(port, 0);
    writeFile(inst.ini(),
              "[PortSetup]\nisfirstrun=0\nwebport=" + std::to_string(webport) + "\nport=" + std::to_string(port)
                  + "\n");
    manager = inst.startManager();
    ASSERT_GT(manager, 0);
    ASSERT_TRUE(waitUntil(40s, [&] { return !desktop.noticesTitled("服务器反复退出").empty(); }));
    EXPECT_TRUE(closeManager());
    ::close(held);

    const auto loops = desktop.noticesTitled("服务器反复退出");
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].body,
              "服务器启动后不久已连续退出3次，仍每10秒重新启动一次。端口" + std::to_string(webport)
                  + "已被其他程序占用：t&lt;b&gt;&amp;（PID " + std::to_string(::getpid()) + "）。");
    EXPECT_EQ(loops[0].summary, "服务器反复退出");
}

// A finished backup: its result line arrives as a notice titled with the dialog's caption.
TEST(DesktopNotices, BackupResultArrivesAsANotice)
{
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    TempDir dir;
    const auto paths = trel::AppPaths::forExecutable(dir.file("inst/bin/trelgridmanage"), dir.file("profile"));
    fs::create_directories(paths.managerFolder);
    writeFile(paths.serverDatabaseFile(), "SQLite format 3 database bytes");
    writeFile(paths.uploadedFilesFolder() + "/readme.txt", "text");
    trel::ui::MessageBoxes::reset();

    FakeServerControl server;
    trel::ui::DesktopNotifier notifier(QStringLiteral("岚拓网格服务器"));
    trel::ui::TFrmDataBack dialog(paths, server, nullptr);
    trel::ui::noticeOfResults(dialog, notifier);
    dialog.FormShow();
    dialog.EdtPath->setText(QString::fromStdString(dir.file("backups")));
    dialog.BtnOkClick();
    trel::ui::MessageBoxes::reset();

    ASSERT_TRUE(waitUntil(5s, [&] {
        QCoreApplication::processEvents();
        return !desktop.notices().empty();
    }));
    const auto notices = desktop.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, dialog.windowTitle().toStdString());
    EXPECT_EQ(notices[0].body, "备份成功！");
}

namespace {

// The server the manager launched, once it answers on the default web port.
int answeringServer(int manager)
{
    std::vector<int> servers;
    if (!waitUntil(10s, [&] { return (servers = serverProcesses(manager)).size() == 1; })
        || !waitUntil(10s, [] { return trel::platform::httpAnswers(10506, 1000); })) {
        return 0;
    }
    return servers[0];
}

} // namespace

// A server frozen with SIGSTOP: one notice after three failed checks and no more while it stays
// frozen; one more when it answers again after SIGCONT. Without the option it is left alone.
TEST_F(DesktopSession, FrozenServerIsReportedOnceAndSoIsItsRecovery)
{
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    writeFile(inst.ini(), "[PortSetup]\nisfirstrun=0\n");
    manager = inst.startManager();
    ASSERT_GT(manager, 0);
    const int server = answeringServer(manager);
    ASSERT_GT(server, 0);

    const auto frozenAt = std::chrono::steady_clock::now();
    ::kill(server, SIGSTOP);
    ASSERT_TRUE(waitUntil(60s, [&] { return !desktop.noticesTitled("服务器无响应").empty(); }))
        << readFile(inst.serverLog());
    // Three checks, each waiting up to 3 s for its answer, the first up to one interval late.
    EXPECT_GE(std::chrono::steady_clock::now() - frozenAt, 3 * 3s);
    std::this_thread::sleep_for(25s); // two more failed checks at the watchdog's ticks
    EXPECT_EQ(desktop.noticesTitled("服务器无响应").size(), 1u);
    EXPECT_EQ(serverProcesses(manager), std::vector<int> {server}) << "left alone without the option";

    ::kill(server, SIGCONT);
    ASSERT_TRUE(waitUntil(20s, [&] { return !desktop.noticesTitled("服务器已恢复响应").empty(); }))
        << readFile(inst.serverLog());
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(closeManager());

    const auto hung = desktop.noticesTitled("服务器无响应");
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_EQ(hung[0].body.rfind("服务器（PID " + std::to_string(server) + "）已约", 0), 0u) << hung[0].body;
    EXPECT_EQ(hung[0].body.find("已结束它"), std::string::npos) << hung[0].body;
    const auto recovered = desktop.noticesTitled("服务器已恢复响应");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_NE(recovered[0].body.find("PID " + std::to_string(server)), std::string::npos) << recovered[0].body;
    const std::string log = readFile(inst.serverLog());
    EXPECT_NE(log.find("服务器无响应（PID " + std::to_string(server) + "）"), std::string::npos) << log;
}

// With RestartUnresponsive=1 the frozen server's group is ended and the watchdog starts a new one.
TEST_F(DesktopSession, FrozenServerIsRestartedWithTheOption)
{
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    writeFile(inst.ini(), "[Ini]\nRestartUnresponsive=1\n[PortSetup]\nisfirstrun=0\n");
    manager = inst.startManager();
    ASSERT_GT(manager, 0);
    const int server = answeringServer(manager);
    ASSERT_GT(server, 0);

    ::kill(server, SIGSTOP);
    ASSERT_TRUE(waitUntil(60s, [&] { return !desktop.noticesTitled("服务器无响应").empty(); }))
        << readFile(inst.serverLog());
    // Ended (SIGKILL 5 s after the SIGTERM a stopped process cannot act on), then started again
    // at the watchdog's next tick.
    std::vector<int> servers;
    ASSERT_TRUE(waitUntil(30s, [&] {
        servers = serverProcesses(manager);
        return servers.size() == 1 && servers[0] != server;
    })) << readFile(inst.serverLog());
    EXPECT_TRUE(closeManager());

    const auto hung = desktop.noticesTitled("服务器无响应");
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_NE(hung[0].body.find("已结束它，稍后自动重新启动。"), std::string::npos) << hung[0].body;
    const std::string log = readFile(inst.serverLog());
    EXPECT_NE(log.find("已发送SIGKILL"), std::string::npos) << log;
}

// A backup scheduled a minute ahead in a real manager: at that minute the archives are written,
// the server is started again without a browser, and the result arrives as a notice.
TEST_F(DesktopSession, ScheduledBackupRunsAtItsMinute)
{
    FakeDesktop desktop(-1);
    ASSERT_TRUE(desktop.ready());
    const std::time_t inAMinute = std::time(nullptr) + 60;
    std::tm local {};
    ::localtime_r(&inAMinute, &local);
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", local.tm_hour, local.tm_min);
    const std::string backups = inst.dir.file("backups");
    writeFile(inst.dir.file("inst/app/html/file/a.txt"), "uploaded");
    writeFile(inst.ini(),
              "[PortSetup]\nisfirstrun=0\n[DataBack]\nBackPath=" + backups + "\n[AutoBackup]\nEnabled=1\nTime=" + time
                  + "\n");
    manager = inst.startManager();
    ASSERT_GT(manager, 0);
    const int server = answeringServer(manager);
    ASSERT_GT(server, 0);
    const std::string urlsBefore = inst.urls();

    ASSERT_TRUE(waitUntil(150s, [&] { return !desktop.noticesTitled("自动备份完成").empty(); }))
        << readFile(inst.serverLog());
    std::vector<int> servers;
    EXPECT_TRUE(waitUntil(10s, [&] {
        servers = serverProcesses(manager);
        return servers.size() == 1 && servers[0] != server;
    })) << "started again";
    EXPECT_TRUE(closeManager());

    const auto done = desktop.noticesTitled("自动备份完成");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body.rfind("自动备份完成：TRELGridData", 0), 0u) << done[0].body;
    EXPECT_NE(done[0].body.find("TRELGridFiles"), std::string::npos) << done[0].body;
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(backups)) {
        archives += entry.path().extension() == ".zip";
    }
    EXPECT_EQ(archives, 2);
    EXPECT_EQ(fs::status(backups + "/.trel-autobackup.lock").permissions(), fs::perms(0600));
    EXPECT_EQ(inst.urls(), urlsBefore) << "no browser";
    EXPECT_NE(readFile(inst.ini()).find("LastRun="), std::string::npos);
}
