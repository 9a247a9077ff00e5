// The manager on a private session bus (and, for the tray, a private X display) with a stand-in
// for the desktop's services: a notification service that records every notice, and a tray
// service (StatusNotifierWatcher) that comes up after the manager.
#include "ManagerHarness.h"
#include "TestSupport.h"
#include "fakes/Fakes.h"
#include "ui/backup/UDataBack.h"
#include "ui/common/MessageBoxes.h"
#include "ui/main/DesktopNotifier.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QLineEdit>
#include <arpa/inet.h>
#include <csignal>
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
    EXPECT_EQ(relaunched[0].body, "服务器意外退出（信号 SIGKILL），已自动重新启动。");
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
    EXPECT_EQ(loops[0].body, "服务器启动后不久已连续退出 3 次，仍每 10 秒重新启动一次。");
    const auto relaunches = desktop.noticesTitled("服务器已重新启动");
    ASSERT_EQ(relaunches.size(), 2u);
    for (const auto& n : relaunches) {
        EXPECT_EQ(n.body, "服务器意外退出（退出码 3），已自动重新启动。");
    }

    const std::string log = readFile(inst.serverLog());
    EXPECT_NE(log.find("trelnode: ending at once with code 3"), std::string::npos) << "the server's own output";
    EXPECT_NE(log.find("服务器反复退出：启动后 60 秒内已连续退出 3 次"), std::string::npos) << log;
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
              "服务器启动后不久已连续退出 3 次，仍每 10 秒重新启动一次。端口 " + std::to_string(webport)
                  + " 已被其他程序占用：t&lt;b&gt;&amp;（PID " + std::to_string(::getpid()) + "）。");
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
