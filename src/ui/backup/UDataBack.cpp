#include "ui/backup/UDataBack.h"

#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/ProgressWindow.h"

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
    EdtPath->setObjectName(QStringLiteral("EdtPath"));
    BtnSave = new QPushButton(QStringLiteral("保存"), this);
    BtnSave->setToolTip(QStringLiteral("保存备份数据的文件夹"));
    m_pathRow->addWidget(BtnSave);
    setTabOrder(BtnOpen, BtnSave);
    connect(BtnSave, &QPushButton::clicked, this, [this] { BtnSaveClick(); });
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

int TFrmDataBack::RunStep(Step step, const QString& what, const QString& progressTitle)
{
    ui::ProgressWindow progress(this, progressTitle);
    auto confirm = [this](const std::string& archive) {
        return ui::MessageBoxes::warningOkCancel(this,
                                                 QStringLiteral("Warning"),
                                                 QStringLiteral("备份文件") + QString::fromStdString(archive)
                                                     + QStringLiteral("已经存在是否覆盖？"))
            == ui::MessageBoxes::Answer::Ok;
    };
    const backup::StepResult result = step(m_paths, m_folder, m_timeStamp(), confirm, progress.callback());
    switch (result.status) {
    case backup::StepStatus::Done:
        ++m_done;
        return 0;
    case backup::StepStatus::Skipped:
        return 1;
    case backup::StepStatus::Failed:
        break;
    }
    m_failures << QStringLiteral("%1未完成：%2").arg(what, QString::fromStdString(result.error));
    return -1;
}

int TFrmDataBack::BackDataBase(int /*iTyep*/)
{
    return RunStep(&backup::backupDatabase, QStringLiteral("数据库备份"), QStringLiteral("正在备份数据库……"));
}

int TFrmDataBack::BackFiles(int /*iTyep*/)
{
    return RunStep(&backup::backupFiles, QStringLiteral("文件备份"), QStringLiteral("正在备份上传的文件……"));
}

void TFrmDataBack::BtnOkClick()
{
    const QString folderText = EdtPath->text();
    // Checked before the server is stopped, so a slip of the keyboard never leaves it down.
    if (folderText.trimmed().isEmpty()) {
        ui::MessageBoxes::information(QStringLiteral("请先填写备份数据文件夹！"));
        return;
    }
    m_folder = folderText.toStdString();
    m_failures.clear();
    m_done = 0;
    const int type = RadioGroup->checkedId();

    runWithServerStopped(
        QStringLiteral("服务器进程在 10 秒内没有结束，为免备份到正在写入的数据，没有进行备份"),
        [&] {
            std::error_code ec;
            std::filesystem::create_directories(m_folder, ec);
            if (ec || !std::filesystem::is_directory(m_folder)) {
                m_failures << QStringLiteral("无法创建备份文件夹 %1：%2")
                                  .arg(folderText, QString::fromStdString(ec ? ec.message() : "已有同名文件"));
                return;
            }
            if (type == 0 || type == 1) {
                BackDataBase(0);
            }
            if (type == 0 || type == 2) {
                BackFiles(0);
            }
        },
        [this] {
            if (!m_failures.isEmpty()) {
                return QStringLiteral("备份失败！\n") + m_failures.join(QStringLiteral("\n"));
            }
            if (m_done == 0) {
                return QStringLiteral("备份已取消，原有的备份文件保持不变。");
            }
            return QStringLiteral("备份成功！");
        });
}

} // namespace trel::ui
