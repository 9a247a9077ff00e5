/*
 * Drives the backup dialog TFrmDataBack and the restore dialog TFrmDataRecovery through their
 * shared ServerDataDialog base. Each test checks three things: what a run leaves on disk, which
 * server calls it made and in which order, and which message boxes it recorded. The fixture seeds
 * a database file and an uploaded-files tree that includes a nested, non-ASCII name. It fixes the
 * dialog's clock so archive names are known in advance, and it unpacks archives so their contents
 * can be compared file by file. Runs report their end through runFinished, so runOk and
 * waitForFirstStep keep the Qt event loop turning until the run has ended or its job has reported
 * a step.
 */
#include "DialogFixture.h"
#include "QtPrinting.h"
#include "RawZip.h"
#include "TestSupport.h"
#include "fakes/Fakes.h"
#include "ui/backup/UDataBack.h"
#include "ui/backup/UDataRecovery.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"

#include "ui/common/ProgressWindow.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace trel;
using namespace trel::ui;
using namespace trel::test;
using Boxes = trel::ui::MessageBoxes;

namespace {

constexpr int RunLimitMs = 120000; // a bound for a hung run, not a speed requirement

using FakeServer = FakeServerControl;

// Stopped, held stopped while the files are worked on, released and started again.
const std::vector<std::string> StopThenStart = {"end", "hold", "release", "start"};

// Presses OK and lets the event loop run until the dialog's run has ended.
void runOk(ServerDataDialog& dlg)
{
    // The spy is attached before the click so a finish signal raised during the click is still
    // counted. If the run already ended inside click(), busy() is false and the helper does not
    // wait out the limit.
    QSignalSpy finished(&dlg, &ServerDataDialog::runFinished);
    dlg.BtnOk->click();
    if (dlg.busy()) {
        EXPECT_TRUE(finished.wait(RunLimitMs));
    }
    // Whichever path was taken, the dialog must be idle when the helper returns; callers rely on
    // that before reading files or server calls.
    EXPECT_FALSE(dlg.busy());
}

// Lets the event loop run until the dialog's job has started its first step.
void waitForFirstStep(ServerDataDialog& dlg)
{
    // An ASSERT failure here returns only from this helper, so the calling test goes on and may
    // report follow-on failures.
    ASSERT_TRUE(dlg.jobRunning());
    // The step label stays empty until the job starts its first step. Ending or cancelling only
    // counts as "mid-work" once this text appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.progressWindow()->LblStep->text().isEmpty(); }, RunLimitMs));
}

class BackupDialogs : public trel::test::DialogTest
{
protected:
    void SetUp() override
    {
        // The base SetUp comes first because it provides paths and dir, which the lines below
        // write into.
        DialogTest::SetUp();
        // The database content is compared byte for byte after unpacking. The PNG sits in a
        // subfolder with a non-ASCII name, so archive entries must keep both nesting and UTF-8
        // names.
        writeFile(paths.serverDatabaseFile(), "SQLite format 3 database bytes");
        writeFile(paths.uploadedFilesFolder() + "/2023/图片.png", "png bytes");
        writeFile(paths.uploadedFilesFolder() + "/readme.txt", "text");
        // backups is only a path at this point; nothing creates the folder here, and the runs are
        // expected to create it.
        backups = dir.file("backups");
    }
    // Returns the texts of the recorded boxes in the order they were shown; Boxes::reset() empties
    // the list between runs.
    std::vector<QString> texts() const { return shownTexts(); }

    // A backup dialog showing `backups`, with the given type chosen and the clock fixed.
    std::unique_ptr<TFrmDataBack> backupDialog(int type)
    {
        auto dlg = std::make_unique<TFrmDataBack>(paths, server, nullptr);
        // The fixed stamp makes every archive this dialog writes match dataZip and filesZip below.
        dlg->setTimeStampSource([] { return std::string("202308131405"); });
        // FormShow fills EdtPath with the stored or default folder (see
        // ControlsAndTheStoredFolder), so the field is set only after it.
        dlg->FormShow();
        dlg->EdtPath->setText(QString::fromStdString(backups));
        // Type ids as the tests use them: 0 writes both archives, 1 only the data archive, 2 only
        // the files archive.
        dlg->RadioGroup->button(type)->setChecked(true);
        return dlg;
    }

    std::map<std::string, std::string> unpack(const std::string& archive)
    {
        // The extraction folder is temporary and disappears when out leaves scope, so only the
        // returned map survives.
        TempDir out;
        backup::extractArchive(archive, out.path());
        std::map<std::string, std::string> files;
        for (const auto& p : listTree(out.path())) {
            // listTree marks folders with a trailing '/'. Skipping them leaves a map from each
            // file's path inside the archive to its contents.
            if (p.back() != '/') {
                files[p] = readFile(out.path() + "/" + p);
            }
        }
        return files;
    }

    // Tests reset this by assigning a fresh FakeServer to the same object rather than making a new
    // one, so every dialog built from the fixture sees the reset counters.
    FakeServer server;
    std::string backups;
    // The leading '/' lets these be appended straight to backups. The digits equal the fixed stamp
    // set in backupDialog.
    const std::string dataZip = "/TRELGridData202308131405.zip";
    const std::string filesZip = "/TRELGridFiles202308131405.zip";
};

} // namespace

// timeStamp gives yyyyMMddHHmm with the hour unchanged past noon (14 stays 14) and seconds
// dropped. For example, 2023-08-13 14:05:42 becomes 202308131405.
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
    // The path helpers join with one '/' and do not collapse a trailing slash already present, so
    // "/var/backups/" yields a double slash.
    EXPECT_EQ(backup::databaseArchivePath("/var/backups/", "202308131405"),
              "/var/backups//TRELGridData202308131405.zip");
    EXPECT_EQ(backup::filesArchivePath("/b", "202308131405"), "/b/TRELGridFiles202308131405.zip");
}

TEST_F(BackupDialogs, ControlsAndTheStoredFolder)
{
    TFrmDataBack dlg(paths, server, nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("数据备份"));
    // A new dialog starts on type 0, both archives.
    EXPECT_EQ(dlg.RadioGroup->checkedId(), 0);
    EXPECT_EQ(dlg.RadioGroup->button(2)->text(), QStringLiteral("文件"));
    EXPECT_EQ(dlg.BtnSave->toolTip(), QStringLiteral("保存备份数据的文件夹"));
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), paths.defaultBackupFolder);

    // The chooser's answer fills the field; a cancel keeps it; nothing is stored until "保存".
    ui::FileDialogs::setNextResult(QString::fromStdString(backups));
    // The first chooser answer replaces the field; the request shows the chooser starts in
    // backupFolderProposal, not in the field's folder.
    dlg.BtnOpenClick();
    EXPECT_EQ(ui::FileDialogs::lastRequest()->title, QStringLiteral("选择备份的文件夹"));
    EXPECT_EQ(ui::FileDialogs::lastRequest()->startFolder.toStdString(), paths.backupFolderProposal);
    // An empty answer stands for cancel, and the field keeps the folder chosen before.
    ui::FileDialogs::setNextResult(QString());
    dlg.BtnOpenClick();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), backups);
    dlg.setTimeStampSource([] { return std::string("202308131405"); });
    // A run uses the folder in the field without storing it; GetBackPath still returns the default
    // afterwards.
    runOk(dlg);
    EXPECT_TRUE(fs::exists(backups + dataZip));
    EXPECT_EQ(backup::GetBackPath(paths), paths.defaultBackupFolder);
    // Only the save button stores the folder, and a new dialog's FormShow then proposes it.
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
    // Both fields are changed before the dialog is built, so FormShow and the chooser read the
    // overridden values.
    paths.backupFolderProposal = dir.file("home");
    TFrmDataBack dlg(paths, server, nullptr);
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), dir.file("home/trelbackup"));
    ui::FileDialogs::setNextResult(QString());
    dlg.BtnOpenClick();
    EXPECT_EQ(ui::FileDialogs::lastRequest()->startFolder.toStdString(), dir.file("home"));
    dlg.setTimeStampSource([] { return std::string("202308131405"); });
    // The home default did not exist beforehand; the run creates it and writes the archive there.
    runOk(dlg);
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
        // Each type starts from a clean state: no archive folder, no recorded server calls, no
        // recorded boxes.
        fs::remove_all(backups);
        server.calls.clear();
        Boxes::reset();
        // The dialog is a temporary and is destroyed at the end of this statement, after runOk has
        // seen the run end.
        runOk(*backupDialog(c.type));
        // The server sequence is the same whichever archives the type writes.
        EXPECT_EQ(server.calls, StopThenStart) << c.type;
        EXPECT_EQ(server.longestWait, std::chrono::milliseconds(0)); // looked, never waited
        EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("备份成功！")}) << c.type;
        EXPECT_EQ(fs::exists(backups + dataZip), c.data) << c.type;
        EXPECT_EQ(fs::exists(backups + filesZip), c.files) << c.type;
        if (c.data) {
            // The data archive holds only the database file under its base name, with no folder
            // prefix.
            EXPECT_EQ(unpack(backups + dataZip),
                      (std::map<std::string, std::string> {{"treldb.sqlite3", "SQLite format 3 database bytes"}}));
        }
        if (c.files) {
            // The files archive is rooted at the uploads folder, so the subfolder path is kept and
            // the folder itself is not an entry.
            EXPECT_EQ(unpack(backups + filesZip),
                      (std::map<std::string, std::string> {{"2023/图片.png", "png bytes"}, {"readme.txt", "text"}}));
        }
    }
}

TEST_F(BackupDialogs, OverwriteQuestionAnsweredBothWays)
{
    // Cancel is answered first, then Ok, against the same pre-existing data archive.
    for (const auto answer : {Boxes::Answer::Cancel, Boxes::Answer::Ok}) {
        writeFile(backups + dataZip, "earlier archive");
        Boxes::reset();
        Boxes::setNextAnswer(answer);
        runOk(*backupDialog(0));
        // Exactly two boxes: the overwrite question, then the result. The files archive did not
        // exist, so no second question was asked.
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
        // Removing the files archive makes the next round again ask only about the data archive.
        EXPECT_TRUE(fs::exists(backups + filesZip));
        fs::remove(backups + filesZip);
    }
    // Neither skipping nor overwriting leaves a temporary file beside the archive.
    EXPECT_EQ(listTree(backups), std::vector<std::string> {"TRELGridData202308131405.zip"}); // no temporaries
}

TEST_F(BackupDialogs, FailedStepsAreReportedAndTheServerStartsAgain)
{
    // With both sources gone, each archive step fails on its own, and the result text reports both
    // failures together.
    fs::remove(paths.serverDatabaseFile());
    fs::remove_all(paths.uploadedFilesFolder());
    writeFile(backups + filesZip, "earlier archive");
    // The only existing archive is the files one, so this answer goes to its overwrite question.
    Boxes::setNextAnswer(Boxes::Answer::Ok);
    runOk(*backupDialog(0));
    // Failed steps do not prevent the server from being started again.
    EXPECT_EQ(server.calls, StopThenStart);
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

TEST_F(BackupDialogs, NothingIsStoppedForAnEmptyFolder)
{
    auto dlg = backupDialog(0);
    // A path of blanks counts as empty and is refused before the server is stopped.
    dlg->EdtPath->setText(QStringLiteral("  "));
    runOk(*dlg);
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("请先填写备份数据文件夹！")});
}

TEST_F(BackupDialogs, RestoreEachTypeOverTheLiveData)
{
    // Makes both archives from the seeded data, then changes the live data. The database is
    // overwritten, an extra file is added beside it, and the uploads are replaced by new.txt.
    runOk(*backupDialog(0));
    writeFile(paths.serverDatabaseFile(), "changed since");
    writeFile(paths.serverDataFolder + "other.cfg", "stays");
    fs::remove_all(paths.uploadedFilesFolder());
    writeFile(paths.uploadedFilesFolder() + "/new.txt", "stays too");

    TFrmDataRecovery dlg(paths, server, nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("数据恢复"));
    dlg.FormShow();
    EXPECT_EQ(dlg.EdtPath->text().toStdString(), paths.defaultBackupFolder);
    // Stored after FormShow, yet the chooser still starts there. The chooser reads the stored
    // folder when it opens, not when the form is shown.
    backup::SetBackPath(paths.iniFileName(), backups);

    // The chooser starts in the stored folder, filtered by the type chosen at that moment.
    struct Case
    {
        int type;
        std::string archive;
        QString filter;
    };
    // Type 0 restores the data archive and type 1 the files archive; the filter follows the type
    // checked when the chooser opens.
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
        runOk(dlg);
        EXPECT_EQ(server.calls, StopThenStart);
        EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("恢复成功！")});
    }
    // Restoring writes the archive's files over the live folders without clearing them. The old
    // content comes back, and other.cfg and new.txt stay.
    EXPECT_EQ(readFile(paths.serverDatabaseFile()), "SQLite format 3 database bytes");
    EXPECT_EQ(readFile(paths.serverDataFolder + "other.cfg"), "stays");
    EXPECT_EQ(readFile(paths.uploadedFilesFolder() + "/2023/图片.png"), "png bytes");
    EXPECT_EQ(readFile(paths.uploadedFilesFolder() + "/new.txt"), "stays too");
}

TEST_F(BackupDialogs, RestoreRefusesMissingAndBrokenArchives)
{
    TFrmDataRecovery dlg(paths, server, nullptr);
    dlg.FormShow();
    // An existing folder fails the "file exists" check, so the server is never stopped.
    dlg.EdtPath->setText(QString::fromStdString(dir.path())); // a folder does not count
    runOk(dlg);
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("备份文件不存在！请重新选择！")});

    Boxes::reset();
    // The single entry's name climbs out of the target folder.
    writeFile(dir.file("bad.zip"), buildZip({{.name = "../escape.txt", .data = "x"}}));
    dlg.EdtPath->setText(QString::fromStdString(dir.file("bad.zip")));
    runOk(dlg);
    // A broken archive is found only after the server was stopped, and the server still starts
    // again.
    EXPECT_EQ(server.calls, StopThenStart);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_TRUE(texts()[0].startsWith(QStringLiteral("恢复失败！"))) << texts()[0].toStdString();
    // Nothing is written outside the data folder, and the live database is left as it was.
    EXPECT_FALSE(fs::exists(paths.serverDataFolder + "../escape.txt"));
    EXPECT_EQ(readFile(paths.serverDatabaseFile()), "SQLite format 3 database bytes");
}

TEST_F(BackupDialogs, FilesAreTouchedOnlyOnceNoServerProcessIsLeft)
{
    struct Case
    {
        const char* what;
        bool restore;
        // The number of server looks that still see the process running; 1 << 30 is never reached
        // within the 400 ms limit.
        int pollsUntilGone;
        bool otherServer;
        bool touched;
    };
    const Case cases[] = {
        {"backup, own server ends after a few looks", false, 3, false, true},
        {"backup, own server never ends", false, 1 << 30, false, false},
        {"backup, a server the manager did not start", false, 0, true, false},
        {"restore, own server never ends", true, 1 << 30, false, false},
        {"restore, a server the manager did not start", true, 0, true, false},
    };
    // A one-file archive, restored as type 1 in the restore cases.
    writeFile(dir.file("files.zip"), buildZip({{.name = "restored.txt", .data = "new"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(backups);
        fs::remove(paths.uploadedFilesFolder() + "/restored.txt");
        server = FakeServer {};
        server.pollsUntilGone = c.pollsUntilGone;
        server.otherServer = c.otherServer;
        Boxes::reset();
        std::unique_ptr<ServerDataDialog> dlg;
        if (c.restore) {
            auto restore = std::make_unique<TFrmDataRecovery>(paths, server, nullptr);
            restore->EdtPath->setText(QString::fromStdString(dir.file("files.zip")));
            restore->RadioGroup->button(1)->setChecked(true);
            dlg = std::move(restore);
        } else {
            dlg = backupDialog(0);
        }
        // With the stop limit shortened to 400 ms, the "never ends" cases fail quickly instead of
        // waiting out a long default.
        dlg->setServerStopLimit(std::chrono::milliseconds(400));
        runOk(*dlg);
        EXPECT_EQ(server.calls, StopThenStart);
        EXPECT_EQ(server.longestWait, std::chrono::milliseconds(0));
        const bool touched
            = c.restore ? fs::exists(paths.uploadedFilesFolder() + "/restored.txt") : fs::exists(backups);
        EXPECT_EQ(touched, c.touched);
        ASSERT_EQ(texts().size(), 1u);
        if (c.touched) {
            // Three looks still see the process, so the fourth is the first that finds it gone and
            // lets the files step begin.
            EXPECT_GE(server.polls, 4);
            EXPECT_EQ(texts()[0], QStringLiteral("备份成功！"));
        } else {
            // When the process never goes, or the server was not started by the manager, nothing
            // is written and the failure text names the process still running.
            EXPECT_TRUE(texts()[0].contains(QStringLiteral("仍有 trelnode 进程在运行"))) << texts()[0].toStdString();
            EXPECT_TRUE(texts()[0].startsWith(c.restore ? QStringLiteral("恢复失败！") : QStringLiteral("备份失败！")));
        }
    }
}

TEST_F(BackupDialogs, ARunEndedByTheCloseMessageNeverStartsTheServer)
{
    // A sparse database large enough that the job is still at work when it is ended.
    fs::resize_file(paths.serverDatabaseFile(), 512ull << 20);
    enum class End { Abandon, Reject, Destroy };
    for (const End end : {End::Abandon, End::Reject, End::Destroy}) {
        SCOPED_TRACE(int(end));
        fs::remove_all(backups);
        server = FakeServer {};
        Boxes::reset();
        // Type 1 makes the large sparse database the only step, so the job is surely still inside
        // it when it is ended.
        auto dlg = backupDialog(1);
        dlg->show();
        dlg->BtnOk->click();
        waitForFirstStep(*dlg);
        switch (end) {
        case End::Abandon:
            dlg->abandon();
            break;
        case End::Reject:
            dlg->reject();
            break;
        case End::Destroy:
            dlg.reset();
            break;
        }
        // After Destroy, dlg is null, so only a surviving dialog is checked.
        if (dlg) {
            EXPECT_FALSE(dlg->busy());
            EXPECT_FALSE(dlg->jobRunning());
            EXPECT_TRUE(dlg->abandoned());
            dlg->BtnOkClick(); // runs nothing any more
        }
        // Posted events are delivered first, so any deferred completion or restart would already
        // show in the server calls.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Ending by the close message releases the server but never starts it, and shows no result
        // box.
        EXPECT_EQ(server.calls, (std::vector<std::string> {"end", "hold", "release"}));
        EXPECT_TRUE(Boxes::shown().empty());
        // Nothing half-written: the folder holds no temporary (and no archive, cut short).
        EXPECT_EQ(listTree(backups), std::vector<std::string> {});
    }
}

TEST_F(BackupDialogs, TheUsersCancelStopsTheJobAndStartsTheServerAgain)
{
    fs::resize_file(paths.serverDatabaseFile(), 512ull << 20);
    enum class Cancel { ProgressButton, ProgressEscape, DialogEscape, WindowCloseButton };
    for (const Cancel how :
         {Cancel::ProgressButton, Cancel::ProgressEscape, Cancel::DialogEscape, Cancel::WindowCloseButton}) {
        SCOPED_TRACE(int(how));
        fs::remove_all(backups);
        server = FakeServer {};
        Boxes::reset();
        // Type 0 runs the data step and then the files step; cancelling during the data step keeps
        // the files step from ever starting.
        auto dlg = backupDialog(0);
        dlg->show();
        QSignalSpy finished(dlg.get(), &ServerDataDialog::runFinished);
        dlg->BtnOk->click();
        waitForFirstStep(*dlg);
        switch (how) {
        case Cancel::ProgressButton:
            dlg->progressWindow()->BtnCancel->click();
            break;
        case Cancel::ProgressEscape:
            QTest::keyClick(dlg->progressWindow(), Qt::Key_Escape);
            break;
        case Cancel::DialogEscape:
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
            break;
        case Cancel::WindowCloseButton:
            dlg->close();
            break;
        }
        // Unlike the close message, a user's cancel still ends the run through runFinished.
        ASSERT_TRUE(finished.wait(RunLimitMs));
        EXPECT_EQ(server.calls, StopThenStart);
        EXPECT_EQ(texts(), std::vector<QString> {QStringLiteral("备份已取消，未完成的备份文件没有保存。")});
        EXPECT_EQ(listTree(backups), std::vector<std::string> {}); // the files step never ran
        // The progress window is gone, and the dialog stays open and not abandoned, ready for
        // another run.
        EXPECT_EQ(dlg->progressWindow(), nullptr);
        EXPECT_FALSE(dlg->abandoned());
        EXPECT_TRUE(dlg->isVisible());
    }
}

// Real windows, no recorded boxes: a backup and a restore whose job ends before its progress
// window is due. The result box is the window on top and takes its answer; the progress window
// appears neither over the box nor after it.
TEST_F(BackupDialogs, QuickRunShowsTheResultOnTopAndNeverTheProgressWindow)
{
    const auto delay = std::chrono::milliseconds(1000); // far longer than the tiny jobs below
    // Counts top-level ProgressWindows that are currently visible.
    const auto visibleProgressWindows = [] {
        int count = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            count += qobject_cast<ProgressWindow*>(window) && window->isVisible() ? 1 : 0;
        }
        return count;
    };
    writeFile(dir.file("files.zip"), buildZip({{.name = "restored.txt", .data = "new"}}));
    auto restore = std::make_unique<TFrmDataRecovery>(paths, server, nullptr);
    restore->RadioGroup->button(1)->setChecked(true);
    // Both dialogs are built while boxes are still recorded; only the runs below use real boxes.
    std::unique_ptr<ServerDataDialog> dialogs[] = {backupDialog(0), std::move(restore)};
    const QString chosen[] = {QString::fromStdString(backups), QString::fromStdString(dir.file("files.zip"))};

    // Real boxes from here on. RecordAgain turns recording back on when the test leaves, even
    // through a failing ASSERT.
    Boxes::setTestMode(false);
    struct RecordAgain
    {
        ~RecordAgain() { Boxes::setTestMode(true); }
    } recordAgain;
    for (int i = 0; i < 2; ++i) {
        const auto& dlg = dialogs[i];
        SCOPED_TRACE(dlg->objectName().toStdString());
        server.calls.clear();
        // The 1000 ms delay is longer than both tiny jobs, so the progress window should never
        // become due.
        dlg->setProgressDelay(delay);
        dlg->show();
        dlg->EdtPath->setText(chosen[i]); // showing proposes the stored folder
        QSignalSpy finished(dlg.get(), &ServerDataDialog::runFinished);
        QSignalSpy results(dlg.get(), &ServerDataDialog::resultReady);

        // Looks at the screen while the result box waits for its answer, until the progress
        // window's delay has surely passed, then answers the box.
        QMessageBox* box = nullptr;
        QElapsedTimer sinceBox;
        bool boxOnTop = false;
        int progressOverBox = -1;
        QString boxText;
        QTimer look;
        look.setInterval(50);
        // While the result box waits for its answer the event loop keeps turning, so this 50 ms
        // timer still fires.
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (!box) {
                for (QWidget* window : QApplication::topLevelWidgets()) {
                    if (auto* shown = qobject_cast<QMessageBox*>(window); shown && shown->isVisible()) {
                        box = shown;
                        sinceBox.start();
                    }
                }
                return;
            }
            // The timer waits until 1500 ms after the box appeared, which is 500 ms beyond the
            // progress window's due time. Only then is the screen read and the box answered.
            if (sinceBox.elapsed() < delay.count() + 500) {
                return;
            }
            look.stop();
            boxOnTop = QApplication::activeModalWidget() == box && box->isVisible();
            progressOverBox = visibleProgressWindows();
            boxText = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        look.start();
        dlg->BtnOk->click();
        // The run may already have finished while the box was answered inside the click. wait()
        // only sees new signals, so the count is checked first.
        ASSERT_TRUE(finished.count() > 0 || finished.wait(RunLimitMs));
        look.stop();

        ASSERT_NE(box, nullptr) << "no result box";
        EXPECT_TRUE(boxOnTop);
        EXPECT_EQ(progressOverBox, 0);
        ASSERT_EQ(results.count(), 1);
        // The box shows exactly the text carried by resultReady.
        EXPECT_EQ(boxText, results[0][0].toString());
        EXPECT_EQ(server.calls, StopThenStart) << "the answered box let the run end";
        // Waiting another delay plus 300 ms checks that no timer left from the run shows the
        // progress window afterwards.
        QTest::qWait(int(delay.count()) + 300);
        EXPECT_EQ(visibleProgressWindows(), 0) << "nothing shows the progress window later";
    }
    EXPECT_TRUE(fs::exists(backups + dataZip));
    EXPECT_EQ(readFile(paths.uploadedFilesFolder() + "/restored.txt"), "new");
}

TEST_F(BackupDialogs, EnterPressesNothingAndEscapeCloses)
{
    TFrmDataBack back(paths, server, nullptr);
    TFrmDataRecovery recovery(paths, server, nullptr);
    for (ServerDataDialog* dlg : {static_cast<ServerDataDialog*>(&back), static_cast<ServerDataDialog*>(&recovery)}) {
        SCOPED_TRACE(dlg->objectName().toStdString());
        dlg->show();
        QApplication::setActiveWindow(dlg);
        dlg->EdtPath->setText(QString::fromStdString(backups));
        dlg->EdtPath->setFocus();
        // A chooser opened by mistake answers at once (one answer per key).
        ui::FileDialogs::setNextResult(QString());
        ui::FileDialogs::setNextResult(QString());
        QTest::keyClick(dlg->EdtPath, Qt::Key_Return);
        QTest::keyClick(dlg->EdtPath, Qt::Key_Enter);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_FALSE(ui::FileDialogs::lastRequest().has_value());
        // Escape in the path field rejects the dialog, which neither stops the server nor records
        // a box.
        QTest::keyClick(dlg->EdtPath, Qt::Key_Escape);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
    }
    EXPECT_TRUE(server.calls.empty());
    EXPECT_TRUE(Boxes::shown().empty());
}

TEST_F(BackupDialogs, HandlerErrorsAreShownInsteadOfUnwindingThroughQt)
{
    // A folder in the settings file's place refuses the write, for root as well.
    fs::create_directories(paths.iniFileName());
    auto dlg = backupDialog(0);
    // The save handler's failure to write the settings file reaches the user as an Error box
    // starting with the write-failure text, instead of escaping the Qt click handler.
    dlg->BtnSave->click();
    ASSERT_EQ(Boxes::shown().size(), 1u);
    EXPECT_EQ(Boxes::shown()[0].kind, Boxes::Kind::Error);
    EXPECT_TRUE(Boxes::shown()[0].text.startsWith(
        QStringLiteral("Unable to write to %1").arg(QString::fromStdString(paths.iniFileName()))))
        << Boxes::shown()[0].text.toStdString();
}
