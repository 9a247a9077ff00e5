/*
 * A backup dialog built on ServerDataDialog. OK checks the folder, then hands runWithServerStopped
 * a planner that builds the list of steps and a formatter that turns the run's outcome into a
 * message. The planner fills m_plan through BackDataBase and BackFiles, both of which go through
 * PlanStep, and puts a makeFolderStep step first whenever anything was planned. m_folder is set by
 * BtnOkClick and read by PlanStep, and m_timeStamp supplies the stamp in archive names. The extra
 * Save button only stores the folder text in the ini file.
 */
#include "ui/backup/UDataBack.h"

#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

namespace trel::ui {

TFrmDataBack::TFrmDataBack(const AppPaths& paths, ServerControl& server, QWidget* parent)
    : ServerDataDialog({QStringLiteral("TFrmDataBack"),
                        QStringLiteral("数据备份"),
                        QStringLiteral("备份类型选择"),
                        {QStringLiteral("全部"), QStringLiteral("数据库"), QStringLiteral("文件")},
                        QStringLiteral("备份数据文件夹："),
                        QStringLiteral("浏览"),
                        QStringLiteral("注意：备份时会停止服务，影响客户端的使用；请慎重此操作。\n"
                                       "备份完成后会自动重启服务器。"),
                        QStringLiteral("备份")},
                       paths,
                       server,
                       parent)
    , m_timeStamp(&backup::currentTimeStamp)
{
    BtnSave = new QPushButton(QStringLiteral("保存"), this);
    BtnSave->setObjectName(QStringLiteral("BtnSave"));
    BtnSave->setToolTip(QStringLiteral("保存备份数据的文件夹"));
    // Keeps Save from becoming the dialog's default button for Enter when it takes focus.
    BtnSave->setAutoDefault(false);
    m_pathRow->addWidget(BtnSave);
    setTabOrder(BtnOpen, BtnSave);
    connect(BtnSave, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnSaveClick(); }); });
    // Save is disabled while the base dialog reports busy and enabled again when it stops.
    connect(this, &ServerDataDialog::busyChanged, BtnSave, [this](bool busy) { BtnSave->setEnabled(!busy); });
}

TFrmDataBack::~TFrmDataBack() = default;

void TFrmDataBack::SetBackPath(const std::string& folder)
{
    backup::SetBackPath(m_paths.iniFileName(), folder);
}

void TFrmDataBack::BtnOpenClick()
{
    const QString chosen = ui::FileDialogs::chooseFolder(
        this, QStringLiteral("选择备份的文件夹"), QString::fromStdString(m_paths.backupFolderProposal));
    if (!chosen.isEmpty()) {
        EdtPath->setText(chosen);
    }
}

void TFrmDataBack::BtnSaveClick()
{
    SetBackPath(EdtPath->text().toStdString());
}

int TFrmDataBack::PlanStep(ArchiveName archiveName, StepMaker makeStep)
{
    // Each call reads the clock again, so the database and files archives of one run can carry
    // different stamps.
    const std::string stamp = m_timeStamp();
    const std::string archive = archiveName(m_folder, stamp);
    std::error_code ec;
    // symlink_status also counts a dangling symlink of that name as existing; when the status
    // cannot be read, ec takes the error and the name counts as not existing.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(archive, ec));
    if (exists
        && ui::MessageBoxes::warningOkCancel(this,
                                             QStringLiteral("Warning"),
                                             QStringLiteral("备份文件") + QString::fromStdString(archive)
                                                 + QStringLiteral("已经存在是否覆盖？"))
            != ui::MessageBoxes::Answer::Ok) {
        // The user kept the existing archive: no step is added, though the other kind may still be
        // planned.
        return 1;
    }
    // The step maker is told whether an archive of that name was already there.
    m_plan.push_back(makeStep(m_paths, m_folder, stamp, exists));
    return 0;
}

int TFrmDataBack::BackDataBase(int /*iTyep*/)
{
    return PlanStep(&backup::databaseArchivePath, &backup::databaseBackupStep);
}

int TFrmDataBack::BackFiles(int /*iTyep*/)
{
    return PlanStep(&backup::filesArchivePath, &backup::filesBackupStep);
}

void TFrmDataBack::BtnOkClick()
{
    const QString folderText = EdtPath->text();
    // Checked before the server is stopped, so a slip of the keyboard never leaves it down.
    if (folderText.trimmed().isEmpty()) {
        ui::MessageBoxes::information(QStringLiteral("请先填写备份数据文件夹！"));
        return;
    }
    if (busy()) {
        return;
    }
    // Stored here because PlanStep reads it later, when the planner lambda runs.
    m_folder = folderText.toStdString();
    // Ids follow the caption order given to the base dialog: 0 all, 1 database, 2 files.
    const int type = RadioGroup->checkedId();

    runWithServerStopped(
        [this, type] {
            m_plan.clear();
            if (type == 0 || type == 1) {
                BackDataBase(0);
            }
            if (type == 0 || type == 2) {
                BackFiles(0);
            }
            // If the user declined every overwrite, the plan stays empty and no folder step is
            // added.
            if (!m_plan.empty()) {
                m_plan.insert(m_plan.begin(), backup::makeFolderStep(m_folder));
            }
            // Moves m_plan out; the next run's planner clears it before refilling.
            return std::move(m_plan);
        },
        [this](const RunOutcome& outcome) { return Outcome(outcome); });
}

QString TFrmDataBack::Outcome(const RunOutcome& outcome) const
{
    if (outcome.serverStayed) {
        return QStringLiteral("备份失败！\n")
            + serverStayedText(QStringLiteral("备份正在写入的数据"), QStringLiteral("备份"));
    }
    if (outcome.cancelled) {
        return QStringLiteral("备份已取消，未完成的备份文件没有保存。");
    }
    QStringList failures;
    QStringList written;
    QStringList incomplete;
    // Steps that neither failed nor finished with an archive, such as skipped ones, add nothing to
    // any list.
    for (const auto& step : outcome.steps) {
        const QString error = QString::fromStdString(step.result.error);
        if (step.result.status == backup::StepStatus::Failed) {
            failures << (step.name.empty()
                             ? error
                             : QStringLiteral("%1失败：%2").arg(QString::fromStdString(step.name), error));
        } else if (step.result.status == backup::StepStatus::Done && !step.result.archive.empty()) {
            written << QString::fromStdString(step.result.archive);
            if (!step.result.leftOut.empty()) {
                incomplete << QString::fromStdString(backup::leftOutText(step.result.leftOut));
            }
        }
    }
    const QString newline = QStringLiteral("\n");
    // With failures, the message is a plain failure when no archive was written; otherwise it is a
    // partial failure that also lists the left-out notes and the saved archives.
    if (!failures.isEmpty()) {
        if (written.isEmpty()) {
            return QStringLiteral("备份失败！\n") + failures.join(newline);
        }
        return QStringLiteral("部分备份失败！\n") + failures.join(newline) + newline + incomplete.join(newline)
            + (incomplete.isEmpty() ? QString() : newline) + QStringLiteral("已保存的备份文件：")
            + written.join(QStringLiteral("、"));
    }
    if (!incomplete.isEmpty()) {
        return incomplete.join(newline);
    }
    // No failures and no archive written means no step produced an archive, so the old archives
    // are reported as unchanged.
    if (written.isEmpty()) {
        return QStringLiteral("备份已取消，原有的备份文件保持不变。");
    }
    return QStringLiteral("备份成功！");
}

} // namespace trel::ui
