#include "QtPrinting.h"
#include "RawZip.h"
#include "TestSupport.h"
#include "ui/backup/UDataBack.h"
#include "ui/backup/UDataRecovery.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace trel;
using namespace trel::ui;
using namespace trel::test;
using Boxes = trel::ui::MessageBoxes;

namespace {

class FakeServer : public ServerControl
{
public:
    void ServerStartExecute() override { calls.push_back("start"); }
    void ServerEndExecute() override { calls.push_back("end"); }
    bool waitForServerGone(std::chrono::milliseconds limit) override
    {
        calls.push_back("wait");
        waitedFor = limit;
        return gone;
    }
    std::vector<std::string> calls;
    std::chrono::milliseconds waitedFor {0};
    bool gone = true;
};

const std::vector<std::string> StopWaitStart = {"end", "wait", "start"};

class BackupDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Boxes::reset();
        ui::FileDialogs::reset();
        paths = AppPaths::forExecutable(dir.file("inst/bin/trelgridmanage"), dir.file("profile"));
        fs::create_directories(paths.managerFolder);
        writeFile(paths.serverDatabaseFile(), "SQLite format 3 database bytes");
        writeFile(paths.uploadedFilesFolder() + "/2023/图片.png", "png bytes");
        writeFile(paths.uploadedFilesFolder() + "/readme.txt", "text");
        backups = dir.file("backups");
    }
    void TearDown() override
    {
        Boxes::reset();
        ui::FileDialogs::reset();
    }

    std::vector<QString> texts() const
    {
        std::vector<QString> out;
        for (const auto& b : Boxes::shown()) {
            out.push_back(b.text);
        }
        return out;
    }

    // A backup dialog showing `backups`, with the given type chosen and the clock fixed.
    std::unique_ptr<TFrmDataBack> backupDialog(int type)
    {
        auto dlg = std::make_unique<TFrmDataBack>(paths, server, nullptr);
        dlg->setTimeStampSource([] { return std::string("202308131405"); });
        dlg->FormShow();
        dlg->EdtPath->setText(QString::fromStdString(backups));
        dlg->RadioGroup->button(type)->setChecked(true);
        return dlg;
    }

    std::map<std::string, std::string> unpack(const std::string& archive)
    {
        TempDir out;
        backup::extractArchive(archive, out.path());
        std::map<std::string, std::string> files;
        for (const auto& p : listTree(out.path())) {
            if (p.back() != '/') {
                files[p] = readFile(out.path() + "/" + p);
            }
        }
        return files;
    }

    TempDir dir;
    AppPaths paths;
    FakeServer server;
    std::string backups;
    const std::string dataZip = "/TRELGridData202308131405.zip";
    const std::string filesZip = "/TRELGridFiles202308131405.zip";
};

} // namespace

TEST(BackupNames, TimeStampIsTwelveDigitsOnThe24HourClock)
{
    struct Case
    {
        int year, month, day, hour, minute;
        const char* stamp;
    };
    const Case cases[] = {
        {2023, 8, 13, 14, 5, "202308131405"},
        {2024, 1, 2, 3, 4, "202401020304"},
        {1999, 12, 31, 23, 59, "199912312359"},
    };
    for (const auto& c : cases) {
        std::tm t {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = 42;
        EXPECT_EQ(backup::timeStamp(t), c.stamp);
    }
    EXPECT_EQ(backup::databaseArchivePath("/var/backups/", "202308131405"),
              "/var/backups//TRELGridData202308131405.zip");
    EXPECT_EQ(backup::filesArchivePath("/b", "202308131405"), "/b/TRELGridFiles202308131405.zip");
}

TEST_F(BackupDialogs, ControlsAndTheStoredFolder)
{
    TFrmDataBack dlg(paths, server, nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("数据备份"));
    EXPECT_EQ(dlg.RadioGroup->checkedId(), 0);
    EXPECT_EQ(dlg.RadioGroup->button(2)->text(), QStringLiteral("文件"));
    EXPECT_EQ(dlg.BtnSave->toolTip(), QStringLiteral("保存备份数据的文件夹"));
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text(), QStringLiteral("/var/backups/trelbackup"));

    // The chooser's answer fills the field; a cancel keeps it; nothing is stored until "保存".
    ui::FileDialogs::setNextResult(QString::fromStdString(backups));
    dlg.BtnOpenClick();
    EXPECT_EQ(ui::FileDialogs::lastRequest()->title, QStringLiteral("选择备份的文件夹"));
    EXPECT_EQ(ui::FileDialogs::lastRequest()->startFolder, QStringLiteral("/var/backups"));
    ui::FileDialogs::setNextResult(QString());
    dlg.BtnOpenClick();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), backups);
    dlg.setTimeStampSource([] { return std::string("202308131405"); });
    dlg.BtnOkClick();
    EXPECT_TRUE(fs::exists(backups + dataZip));
    EXPECT_EQ(backup::GetBackPath(paths), "/var/backups/trelbackup");
    dlg.BtnSaveClick();
    EXPECT_EQ(backup::GetBackPath(paths), backups);
    TFrmDataBack again(paths, server, nullptr);
    again.FormShow();
    EXPECT_EQ(again.EdtPath->text().toStdString(), backups);
}

TEST_F(BackupDialogs, DefaultFolderAndChooserFollowTheUsersPlaces)
{
    // A user who may not write the shared backups folder gets a folder in the home.
    paths.defaultBackupFolder = dir.file("home/trelbackup");
    paths.backupFolderProposal = dir.file("home");
    TFrmDataBack dlg(paths, server, nullptr);
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), dir.file("home/trelbackup"));
    ui::FileDialogs::setNextResult(QString());
    dlg.BtnOpenClick();
    EXPECT_EQ(ui::FileDialogs::lastRequest()->startFolder.toStdString(), dir.file("home"));
    dlg.setTimeStampSource([] { return std::string("202308131405"); });
    dlg.BtnOkClick();
    EXPECT_TRUE(fs::exists(dir.file("home/trelbackup") + dataZip)) << "the default folder is made and used";
}

TEST_F(BackupDialogs, EachTypeWritesItsArchivesBetweenStopAndStart)
{
    struct Case
    {
        int type;
        bool data;
        bool files;
    };
    for (const Case c : {Case {0, true, true}, Case {1, true, false}, Case {2, false, true}}) {
        fs::remove_all(backups);
        server.calls.clear();
        Boxes::reset();
        backupDialog(c.type)->BtnOkClick();
        EXPECT_EQ(server.calls, StopWaitStart) << c.type;
        EXPECT_EQ(server.waitedFor, std::chrono::seconds(10));
        EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("备份成功！")}) << c.type;
        EXPECT_EQ(fs::exists(backups + dataZip), c.data) << c.type;
        EXPECT_EQ(fs::exists(backups + filesZip), c.files) << c.type;
        if (c.data) {
            EXPECT_EQ(unpack(backups + dataZip),
                      (std::map<std::string, std::string> {{"treldb.sqlite3", "SQLite format 3 database bytes"}}));
        }
        if (c.files) {
            EXPECT_EQ(unpack(backups + filesZip),
                      (std::map<std::string, std::string> {{"2023/图片.png", "png bytes"}, {"readme.txt", "text"}}));
        }
    }
}

TEST_F(BackupDialogs, OverwriteQuestionAnsweredBothWays)
{
    for (const auto answer : {Boxes::Answer::Cancel, Boxes::Answer::Ok}) {
        writeFile(backups + dataZip, "earlier archive");
        Boxes::reset();
        Boxes::setNextAnswer(answer);
        backupDialog(0)->BtnOkClick();
        ASSERT_EQ(Boxes::shown().size(), 2u);
        EXPECT_EQ(Boxes::shown()[0].kind, Boxes::Kind::Question);
        EXPECT_EQ(Boxes::shown()[0].caption, QStringLiteral("Warning"));
        EXPECT_EQ(Boxes::shown()[0].text,
                  QStringLiteral("备份文件") + QString::fromStdString(backups + dataZip)
                      + QStringLiteral("已经存在是否覆盖？"));
        EXPECT_EQ(Boxes::shown()[1].text, QStringLiteral("备份成功！"));
        if (answer == Boxes::Answer::Cancel) {
            EXPECT_EQ(readFile(backups + dataZip), "earlier archive"); // only that step skipped
        } else {
            EXPECT_EQ(unpack(backups + dataZip).count("treldb.sqlite3"), 1u);
        }
        EXPECT_TRUE(fs::exists(backups + filesZip));
        fs::remove(backups + filesZip);
    }
    EXPECT_EQ(listTree(backups), std::vector<std::string> {"TRELGridData202308131405.zip"}); // no temporaries
}

TEST_F(BackupDialogs, FailedStepsAreReportedAndTheServerStartsAgain)
{
    fs::remove(paths.serverDatabaseFile());
    fs::remove_all(paths.uploadedFilesFolder());
    writeFile(backups + filesZip, "earlier archive");
    Boxes::setNextAnswer(Boxes::Answer::Ok);
    backupDialog(0)->BtnOkClick();
    EXPECT_EQ(server.calls, StopWaitStart);
    ASSERT_EQ(Boxes::shown().size(), 2u);
    const QString text = Boxes::shown()[1].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("备份失败！"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("数据库备份未完成：数据库文件不存在：")
                              + QString::fromStdString(paths.serverDatabaseFile())))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("文件备份未完成：上传文件夹不存在："))) << text.toStdString();
    EXPECT_FALSE(fs::exists(backups + dataZip)); // no empty archive
    EXPECT_EQ(readFile(backups + filesZip), "earlier archive"); // kept: its successor never came
}

TEST_F(BackupDialogs, NothingIsStoppedForAnEmptyFolderAndNothingTouchedWhileTheServerLives)
{
    auto dlg = backupDialog(0);
    dlg->EdtPath->setText(QStringLiteral("  "));
    dlg->BtnOkClick();
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("请先填写备份数据文件夹！")});

    Boxes::reset();
    server.gone = false;
    backupDialog(0)->BtnOkClick();
    EXPECT_EQ(server.calls, StopWaitStart);
    EXPECT_FALSE(fs::exists(backups));
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_TRUE(texts()[0].contains(QStringLiteral("10 秒"))) << texts()[0].toStdString();
}

TEST_F(BackupDialogs, RestoreEachTypeOverTheLiveData)
{
    backupDialog(0)->BtnOkClick();
    writeFile(paths.serverDatabaseFile(), "changed since");
    writeFile(paths.serverDataFolder + "other.cfg", "stays");
    fs::remove_all(paths.uploadedFilesFolder());
    writeFile(paths.uploadedFilesFolder() + "/new.txt", "stays too");

    TFrmDataRecovery dlg(paths, server, nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("数据恢复"));
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text(), QStringLiteral("/var/backups/trelbackup"));
    backup::SetBackPath(paths.iniFileName(), backups);

    // The chooser starts in the stored folder, filtered by the type chosen at that moment.
    struct Case
    {
        int type;
        std::string archive;
        QString filter;
    };
    const Case cases[] = {{0, backups + dataZip, QStringLiteral("All files (TRELGridData*.zip)")},
                          {1, backups + filesZip, QStringLiteral("All files (TRELGridFile*.zip)")}};
    for (const auto& c : cases) {
        server.calls.clear();
        Boxes::reset();
        dlg.RadioGroup->button(c.type)->setChecked(true);
        ui::FileDialogs::setNextResult(QString::fromStdString(c.archive));
        dlg.BtnOpenClick();
        EXPECT_EQ(ui::FileDialogs::lastRequest()->filter, c.filter);
        EXPECT_EQ(ui::FileDialogs::lastRequest()->startFolder.toStdString(), backups);
        dlg.BtnOkClick();
        EXPECT_EQ(server.calls, StopWaitStart);
        EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("恢复成功！")});
    }
    EXPECT_EQ(readFile(paths.serverDatabaseFile()), "SQLite format 3 database bytes");
    EXPECT_EQ(readFile(paths.serverDataFolder + "other.cfg"), "stays");
    EXPECT_EQ(readFile(paths.uploadedFilesFolder() + "/2023/图片.png"), "png bytes");
    EXPECT_EQ(readFile(paths.uploadedFilesFolder() + "/new.txt"), "stays too");
}

TEST_F(BackupDialogs, RestoreRefusesMissingAndBrokenArchives)
{
    TFrmDataRecovery dlg(paths, server, nullptr);
    dlg.FormShow();
    dlg.EdtPath->setText(QString::fromStdString(dir.path())); // a folder does not count
    dlg.BtnOkClick();
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("备份文件不存在！请重新选择！")});

    Boxes::reset();
    writeFile(dir.file("bad.zip"), buildZip({{.name = "../escape.txt", .data = "x"}}));
    dlg.EdtPath->setText(QString::fromStdString(dir.file("bad.zip")));
    dlg.BtnOkClick();
    EXPECT_EQ(server.calls, StopWaitStart);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_TRUE(texts()[0].startsWith(QStringLiteral("恢复失败！"))) << texts()[0].toStdString();
    EXPECT_FALSE(fs::exists(paths.serverDataFolder + "../escape.txt"));
    EXPECT_EQ(readFile(paths.serverDatabaseFile()), "SQLite format 3 database bytes");
}
