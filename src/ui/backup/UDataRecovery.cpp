/*
 * A restore dialog built on ServerDataDialog. OK checks that the chosen archive is a regular file,
 * stores it in m_archive, and gives runWithServerStopped a planner that adds exactly one restore
 * step, plus a formatter for the outcome. The planner adds the database step when button 0 is
 * checked and the files step otherwise. The file chooser starts in the saved backup path and
 * filters on the kind of archive the selected button names.
 */
#include "ui/backup/UDataRecovery.h"

#include "backup/BackupSteps.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"

#include <QButtonGroup>
#include <QLineEdit>

#include <filesystem>

namespace trel::ui {

TFrmDataRecovery::TFrmDataRecovery(const AppPaths& paths, ServerControl& server, QWidget* parent)
    : ServerDataDialog({QStringLiteral("TFrmDataRecovery"),
                        QStringLiteral("数据恢复"),
                        QStringLiteral("恢复类型选择"),
                        {QStringLiteral("数据库"), QStringLiteral("文件")},
                        QStringLiteral("备份数据文件："),
                        QStringLiteral("选择"),
                        QStringLiteral("注意：恢复时会停止服务，影响客户端的使用；请慎重此操作。\n"
                                       "恢复完成后会自动重启服务器。"),
                        QStringLiteral("恢复")},
                       paths,
                       server,
                       parent)
{
}

TFrmDataRecovery::~TFrmDataRecovery() = default;

void TFrmDataRecovery::BtnOpenClick()
{
    // Button 0 is the database choice in the caption order, so the filter's file-name pattern
    // follows the selected restore kind.
    const QString filter = RadioGroup->checkedId() == 0 ? QStringLiteral("All files (TRELGridData*.zip)")
                                                        : QStringLiteral("All files (TRELGridFile*.zip)");
    const QString chosen = ui::FileDialogs::chooseOpenFile(this, QString::fromStdString(GetBackPath()), filter);
    if (!chosen.isEmpty()) {
        EdtPath->setText(chosen);
    }
}

int TFrmDataRecovery::RecoveryDataBase(int /*iTyep*/)
{
    m_plan.push_back(backup::restoreStep(m_archive, backup::databaseRestoreTarget(m_paths), "正在恢复数据库……"));
    return 0;
}

int TFrmDataRecovery::RecoveryFiles(int /*iTyep*/)
{
    m_plan.push_back(backup::restoreStep(m_archive, backup::filesRestoreTarget(m_paths), "正在恢复文件……"));
    return 0;
}

void TFrmDataRecovery::BtnOkClick()
{
    // A click while a run is in progress does nothing.
    if (busy()) {
        return;
    }
    const std::string archive = EdtPath->text().toStdString();
    // Checked before the server is stopped: a wrong path never leaves it down.
    std::error_code ec;
    // ec keeps a bad path from throwing; a missing path, a folder or an unreadable status all show
    // the message, and the server is not touched.
    if (!std::filesystem::is_regular_file(archive, ec)) {
        ui::MessageBoxes::information(QStringLiteral("备份文件不存在！请重新选择！"));
        return;
    }
    m_archive = archive;
    const int type = RadioGroup->checkedId();

    runWithServerStopped(
        [this, type] {
            m_plan.clear();
            // Any id other than 0, including -1 when nothing is checked, restores files.
            if (type == 0) {
                RecoveryDataBase(0);
            } else {
                RecoveryFiles(0);
            }
            return std::move(m_plan);
        },
        [this](const RunOutcome& outcome) { return Outcome(outcome); });
}

QString TFrmDataRecovery::Outcome(const RunOutcome& outcome) const
{
    if (outcome.serverStayed) {
        return QStringLiteral("恢复失败！\n")
            + serverStayedText(QStringLiteral("覆盖正在使用的文件"), QStringLiteral("恢复"));
    }
    if (outcome.cancelled) {
        return QStringLiteral("恢复已取消：已恢复的文件保留，其余文件保持原样。");
    }
    QStringList failures;
    // Only failed steps add text, one error per line; with none the restore is reported as a
    // success.
    for (const auto& step : outcome.steps) {
        if (step.result.status == backup::StepStatus::Failed) {
            failures << QString::fromStdString(step.result.error);
        }
    }
    return failures.isEmpty() ? QStringLiteral("恢复成功！")
                              : QStringLiteral("恢复失败！\n") + failures.join(QStringLiteral("\n"));
}

} // namespace trel::ui
