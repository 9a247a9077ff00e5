#include "ui/backup/UDataRecovery.h"

#include "backup/BackupSteps.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/ProgressWindow.h"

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
    const QString filter = RadioGroup->checkedId() == 0 ? QStringLiteral("All files (TRELGridData*.zip)")
                                                        : QStringLiteral("All files (TRELGridFile*.zip)");
    const QString chosen = ui::FileDialogs::chooseOpenFile(this, QString::fromStdString(GetBackPath()), filter);
    if (!chosen.isEmpty()) {
        EdtPath->setText(chosen);
    }
}

int TFrmDataRecovery::Restore(const std::string& target, const QString& what)
{
    ui::ProgressWindow progress(this, QStringLiteral("正在恢复%1……").arg(what));
    const backup::StepResult result = backup::restoreArchive(m_archive, target, progress.callback());
    if (result.status == backup::StepStatus::Failed) {
        m_failures << QString::fromStdString(result.error);
        return -1;
    }
    return 0;
}

int TFrmDataRecovery::RecoveryDataBase(int /*iTyep*/)
{
    return Restore(m_paths.serverDataFolder, QStringLiteral("数据库"));
}

int TFrmDataRecovery::RecoveryFiles(int /*iTyep*/)
{
    return Restore(m_paths.uploadedFilesFolder(), QStringLiteral("文件"));
}

void TFrmDataRecovery::BtnOkClick()
{
    m_archive = EdtPath->text().toStdString();
    // Checked before the server is stopped: a wrong path never leaves it down.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(m_archive, ec)) {
        ui::MessageBoxes::information(QStringLiteral("备份文件不存在！请重新选择！"));
        return;
    }
    const int type = RadioGroup->checkedId();
    m_failures.clear();

    runWithServerStopped(
        QStringLiteral("服务器进程在 10 秒内没有结束，为免覆盖正在使用的文件，没有进行恢复"),
        [&] {
            if (type == 0) {
                RecoveryDataBase(0);
            } else {
                RecoveryFiles(0);
            }
        },
        [this] {
            return m_failures.isEmpty() ? QStringLiteral("恢复成功！")
                                        : QStringLiteral("恢复失败！\n") + m_failures.join(QStringLiteral("\n"));
        });
}

} // namespace trel::ui
