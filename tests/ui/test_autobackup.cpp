// The scheduled backup around the real launcher (fake process table, fake clock): when it runs,
// what it does to the server, and what it records and reports.
#include "backup/AutoBackup.h"

#include "DialogFixture.h"
#include "TestSupport.h"
#include "core/AutoBackupSettings.h"
#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "fakes/Fakes.h"
#include "platform/FileLock.h"
#include "platform/ServerLog.h"
#include "server/ServerLauncher.h"
#include "ui/backup/UAutoBackup.h"
#include "ui/main/DesktopNotifier.h"
#include "ui/main/Unattended.h"
#include "ui/main/umain.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

using namespace trel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* Stamp = "202612130300";

// An installation with a database, an uploaded file, a daily 03:00 backup that last ran yesterday
// keeping one archive of each kind, and a launcher whose server has not been started.
class Scheduled
{
public:
    Scheduled()
        : paths(AppPaths::forExecutable(dir.file("inst/bin/trelgridmanage"), dir.file("profile")))
        , folder(dir.file("backups"))
    {
        fs::create_directories(paths.managerFolder);
        test::writeFile(paths.serverDatabaseFile(), "SQLite format 3 database bytes");
        test::writeFile(paths.uploadedFilesFolder() + "/2026/a.txt", "uploaded");
        test::writeFile(paths.iniFileName(),
                        "[DataBack]\nBackPath=" + folder
                            + "\n[PortSetup]\nisfirstrun=0\n[AutoBackup]\nEnabled=1\nTime=03:00\nKeep=1\nLastRun="
                              "2026-12-12 03:01\n");
        server::LauncherHooks hooks;
        hooks.openBrowser = [this](const std::string& url) { browser.push_back(url); };
        launcher.emplace(paths, processes, firstStart, hooks);
        launcher->GetServerInfor();

        backup::AutoBackupHost host = ui::launcherHost(*launcher, [] { return false; });
        host.now = [this] { return clock; };
        host.timeStamp = [] { return std::string(Stamp); };
        host.log = [this](const std::string& line) { log.push_back(line); };
        host.notify
            = [this](const std::string& summary, const std::string& body) { notices.push_back(summary + "|" + body); };
        autoBackup.emplace(paths, host);
    }

    // One look at the clock, and the run it starts carried to its end.
    void look(const std::string& now)
    {
        clock = *backup::parseMinute(now);
        autoBackup->check();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !autoBackup->running(); }, 20000));
    }
    std::string setting(const char* key) const
    {
        return TSetupIni(paths.iniFileName()).ReadString(ini::AutoBackup, key, "<absent>");
    }
    bool archived() const { return fs::exists(folder + "/TRELGridData" + Stamp + ".zip"); }
    bool logHas(const std::string& text) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }

    test::TempDir dir;
    AppPaths paths;
    std::string folder;
    test::FakeProcesses processes;
    test::FakeFirstStart firstStart;
    std::optional<server::ServerLauncher> launcher;
    std::optional<backup::AutoBackup> autoBackup;
    backup::LocalMinute clock;
    std::vector<std::string> browser, log, notices;
};

} // namespace

// Whatever stands in the way of a due run: it does not run, records nothing and sends no notice.
TEST(ScheduledBackup, ConditionsThatKeepADueRunFromStarting)
{
    struct Case
    {
        const char* name;
        std::function<void(Scheduled&)> arrange;
        const char* now;
        const char* logged;
    };
    std::unique_ptr<QDialog> dialog;
    std::unique_ptr<platform::ExclusiveFileLock> otherManager;
    const Case cases[] = {
        {"not yet 03:00", [](Scheduled&) {}, "2026-12-13 02:59", nullptr},
        {"a backup dialog is open",
         [&](Scheduled&) {
             dialog = std::make_unique<QDialog>();
             dialog->setObjectName(QStringLiteral("TFrmDataBack"));
             dialog->show();
         },
         "2026-12-13 03:00",
         nullptr},
        {"the exit was confirmed", [](Scheduled& t) { t.launcher->shutdown(); }, "2026-12-13 03:00", nullptr},
        {"another manager holds the lock",
         [&](Scheduled& t) {
             fs::create_directories(t.folder);
             otherManager = std::make_unique<platform::ExclusiveFileLock>(
                 t.folder + "/" + backup::AutoBackup::LockFileName, 0600);
             ASSERT_EQ(otherManager->state(), platform::ExclusiveFileLock::State::Held);
         },
         "2026-12-13 03:00",
         "自动备份跳过"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.reset();
        otherManager.reset();
        Scheduled fresh;
        c.arrange(fresh);
        fresh.look(c.now);
        EXPECT_FALSE(fresh.archived());
        EXPECT_EQ(fresh.setting(ini::LastRun), "2026-12-12 03:01") << "nothing recorded";
        EXPECT_TRUE(fresh.notices.empty());
        if (c.logged) {
            EXPECT_TRUE(fresh.logHas(c.logged));
        }
    }
    // Once the dialog is closed, the waiting run goes ahead at the next look.
    Scheduled waiting;
    dialog = std::make_unique<QDialog>();
    dialog->setObjectName(QStringLiteral("TFrmDataRecovery"));
    dialog->show();
    waiting.look("2026-12-13 03:00");
    EXPECT_FALSE(waiting.archived());
    dialog->hide();
    waiting.look("2026-12-13 03:01");
    EXPECT_TRUE(waiting.archived());
}

// A running server is stopped through its launcher and started again as the watchdog starts it:
// the launcher stays in its running state, no browser opens. The archives are written, the older
// ones beyond Keep deleted, and the result recorded, logged and sent as a notice.
TEST(ScheduledBackup, RunningServerIsStartedAgainWithoutABrowser)
{
    Scheduled t;
    test::writeFile(t.folder + "/TRELGridData202612010300.zip", "old");
    test::writeFile(t.folder + "/TRELGridFiles202612010300.zip", "old");
    t.launcher->ServerStartExecute();
    const int server = t.launcher->exehandle();
    ASSERT_EQ(t.browser.size(), 1u);

    t.look("2026-12-13 03:00");

    EXPECT_TRUE(t.archived());
    EXPECT_TRUE(fs::exists(t.folder + "/TRELGridFiles" + Stamp + ".zip"));
    EXPECT_FALSE(fs::exists(t.folder + "/TRELGridData202612010300.zip"));
    EXPECT_FALSE(fs::exists(t.folder + "/TRELGridFiles202612010300.zip"));
    EXPECT_EQ(t.processes.terminated, std::vector<int> {server});
    ASSERT_EQ(t.processes.launches.size(), 2u);
    EXPECT_EQ(t.processes.launches[1].arguments,
              (std::vector<std::string> {"webport=10506", "port=10505", "administrator"}));
    EXPECT_EQ(t.browser.size(), 1u) << "no browser for a scheduled run";
    EXPECT_EQ(t.launcher->TrelServerStatus(), 1);
    EXPECT_TRUE(t.launcher->watchdogEnabled());

    EXPECT_EQ(t.setting(ini::LastRun), "2026-12-13 03:00");
    EXPECT_EQ(t.setting(ini::LastError), "");
    ASSERT_EQ(t.notices.size(), 1u);
    EXPECT_EQ(t.notices[0].rfind("自动备份完成|自动备份完成：TRELGridData202612130300.zip（", 0), 0u) << t.notices[0];
    EXPECT_NE(t.notices[0].find("TRELGridFiles202612130300.zip（"), std::string::npos) << t.notices[0];
    EXPECT_TRUE(t.logHas("TRELGridData202612010300.zip"));

    t.look("2026-12-13 03:01");
    EXPECT_EQ(t.notices.size(), 1u) << "one run per due time";
}

// A server stopped before stays stopped; a failing step is named with its reason, recorded in
// LastError and cleared by the next run that succeeds. Only the kind chosen is archived.
TEST(ScheduledBackup, StoppedServerStaysStoppedAndFailuresAreRecorded)
{
    Scheduled t;
    fs::remove(t.paths.serverDatabaseFile());
    t.look("2026-12-13 03:00");

    EXPECT_TRUE(t.processes.launches.empty());
    EXPECT_TRUE(t.processes.terminated.empty());
    EXPECT_TRUE(t.browser.empty());
    ASSERT_EQ(t.notices.size(), 1u);
    const std::string failure = "数据库备份：数据库文件不存在：" + t.paths.serverDatabaseFile();
    EXPECT_EQ(t.notices[0], "自动备份失败|自动备份失败：" + failure);
    EXPECT_EQ(t.setting(ini::LastError), failure);
    EXPECT_TRUE(t.logHas("自动备份失败：数据库备份"));
    EXPECT_TRUE(fs::exists(t.folder + "/TRELGridFiles" + Stamp + ".zip")) << "the other step still ran";

    TSetupIni(t.paths.iniFileName()).WriteString(ini::AutoBackup, ini::Type, "files");
    fs::remove(t.folder + "/TRELGridFiles" + Stamp + ".zip");
    t.look("2026-12-14 03:00");
    EXPECT_EQ(t.setting(ini::LastError), "");
    EXPECT_EQ(t.setting(ini::LastRun), "2026-12-14 03:00");
    const std::string archive = t.folder + "/TRELGridFiles" + Stamp + ".zip";
    EXPECT_EQ(t.notices.back(),
              "自动备份完成|自动备份完成：TRELGridFiles202612130300.zip（" + std::to_string(fs::file_size(archive))
                  + "字节）");
}

namespace {
using AutoBackupDialog = test::DialogTest;
}

// The dialog shows the settings file's values and saves what the user set; a number of archives
// out of range is named and nothing is written.
TEST_F(AutoBackupDialog, LoadsChecksAndSaves)
{
    const std::string before
        = "[AutoBackup]\nEnabled=1\nTime=04:30\nType=files\nKeep=3\nLastRun=2026-12-12 04:31\nLastError=\n";
    writeIni(before);
    ui::TFrmAutoBackup dlg(paths);
    dlg.FormShow();
    EXPECT_TRUE(dlg.ChkEnabled->isChecked());
    EXPECT_EQ(dlg.EdtTime->time(), QTime(4, 30));
    EXPECT_EQ(dlg.RGType->checkedButton()->text(), QStringLiteral("文件"));
    EXPECT_EQ(dlg.EdtKeep->text(), QStringLiteral("3"));

    for (const char* bad : {"10000", ""}) {
        dlg.EdtKeep->setText(QString::fromLatin1(bad));
        dlg.BtnSaveClick();
        EXPECT_EQ(shownTexts().back(), QStringLiteral("保留份数必须在0到9999之间！"));
        EXPECT_EQ(iniText(), before);
    }

    dlg.ChkEnabled->setChecked(false);
    dlg.EdtTime->setTime(QTime(22, 15));
    dlg.RGType->button(1)->setChecked(true);
    dlg.EdtKeep->setText(QStringLiteral("0"));
    dlg.BtnSaveClick();
    EXPECT_EQ(iniText(),
              "[AutoBackup]\nEnabled=0\nTime=22:15\nType=database\nKeep=0\nLastRun=2026-12-12 04:31\nLastError=\n");
}

namespace {
using FailureBox = test::DialogTest;
}

// A failed scheduled backup is shown each time the main window is opened (not when it starts
// minimized), until a run succeeds.
TEST_F(FailureBox, ShownAtEachOpeningOfTheMainWindowUntilCleared)
{
    test::FakeProcesses processes;
    test::FakeFirstStart firstStart;
    ui::MainWindowDeps deps;
    deps.paths = paths;
    deps.processes = &processes;
    deps.firstStart = &firstStart;
    deps.trayAvailable = [] { return true; };
    ui::TFrmMain window(deps);
    platform::ServerLog log(dir.file("state/trelnode.log"));
    const ui::DesktopNotifier notifier(QStringLiteral("岚拓网格服务器"));
    ui::Unattended unattended(window, log, notifier);
    writeIni("[AutoBackup]\nLastError=数据库备份：磁盘已满\n");
    const QString box = QStringLiteral("自动备份失败：数据库备份：磁盘已满");
    auto boxes = [] { return ui::MessageBoxes::shown().size(); };

    window.showMinimized();
    QTest::qWait(50);
    EXPECT_EQ(boxes(), 0u);
    window.showNormal();
    QTest::qWait(50);
    ASSERT_EQ(boxes(), 1u);
    EXPECT_EQ(shownTexts().back(), box);
    window.hide();
    window.showNormal();
    QTest::qWait(50);
    EXPECT_EQ(boxes(), 2u);

    writeIni("[AutoBackup]\nLastError=\n");
    window.hide();
    window.showNormal();
    QTest::qWait(50);
    EXPECT_EQ(boxes(), 2u);
    window.launcher().shutdown();
}
