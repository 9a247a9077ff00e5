/*
 * Shows a modal restore dialog in which the user picks whether to restore the database or the
 * uploaded files, and picks an archive file. On OK, a path that is not a regular file is refused
 * before the server is touched. Otherwise the server is stopped, and the single chosen archive is
 * extracted only once every server process is gone. The one failure text, if any, is kept in
 * m_failure and shown before the server is started again.
 */
#include "backup/UDataRecovery.h"

#include "backup/ProgressWindow.h"
#include "shell/FileDialogs.h"
#include "shell/MessageBoxes.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <filesystem>

using namespace trel;

TFrmDataRecovery::TFrmDataRecovery(const AppPaths& paths, server::ServerControl& server, QWidget* parent)
    : QDialog(parent)
    , m_paths(paths)
    , m_server(server)
{
    setObjectName(QStringLiteral("TFrmDataRecovery"));
    setWindowTitle(QStringLiteral("数据恢复"));
    setModal(true);

    auto* group = new QGroupBox(QStringLiteral("恢复类型选择"), this);
    auto* groupLayout = new QGridLayout(group);
    RadioGroup = new QButtonGroup(this);
    const QString items[] = {QStringLiteral("数据库"), QStringLiteral("文件")};
    // Button id 0 restores the database and id 1 the files, as tested in BtnOpenClick and
    // BtnOkClick.
    for (int i = 0; i < 2; ++i) {
        auto* radio = new QRadioButton(items[i], group);
        RadioGroup->addButton(radio, i);
        groupLayout->addWidget(radio, 0, i);
    }
    RadioGroup->button(0)->setChecked(true);

    Label2 = new QLabel(QStringLiteral("备份数据文件："), this);
    EdtPath = new QLineEdit(this);
    BtnOpen = new QPushButton(QStringLiteral("选择"), this);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(Label2);
    pathRow->addWidget(EdtPath, 1);
    pathRow->addWidget(BtnOpen);

    Label1 = new QLabel(QStringLiteral("注意：恢复时会停止服务，影响客户端的使用；请慎重此操作。\n"
                                       "恢复完成后会自动重启服务器。"),
                        this);
    // This styling is the same as the backup dialog's notice: bold, 1.4 times the size, red,
    // wrapped.
    QFont font = Label1->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    Label1->setFont(font);
    Label1->setStyleSheet(QStringLiteral("color: red;"));
    Label1->setWordWrap(true);

    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnOk = new QPushButton(QStringLiteral("恢复"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BtnCancel);
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(pathRow);
    layout->addWidget(Label1);
    layout->addLayout(buttons);

    connect(BtnOpen, &QPushButton::clicked, this, [this] { BtnOpenClick(); });
    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { BtnCancelClick(); });
}

TFrmDataRecovery::~TFrmDataRecovery() = default;

void TFrmDataRecovery::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TFrmDataRecovery::FormShow()
{
    EdtPath->setText(QString::fromStdString(GetBackPath()));
}

std::string TFrmDataRecovery::GetBackPath() const
{
    return backup::GetBackPath(m_paths.iniFileName());
}

void TFrmDataRecovery::BtnOpenClick()
{
    // The filter follows the type selected at the moment of the click, so switching type
    // afterwards does not change a path already chosen.
    const QString filter = RadioGroup->checkedId() == 0 ? QStringLiteral("All files (TRELGridData*.zip)")
                                                        : QStringLiteral("All files (TRELGridFile*.zip)");
    // The file dialog opens in the backup folder from the settings.
    const QString chosen = ui::FileDialogs::chooseOpenFile(this, QString::fromStdString(GetBackPath()), filter);
    if (!chosen.isEmpty()) {
        EdtPath->setText(chosen);
    }
}

void TFrmDataRecovery::BtnCancelClick()
{
    reject();
}

// Only a Failed result is recorded, returning -1. A done result returns 0 and leaves m_failure
// empty.
int TFrmDataRecovery::Restore(const std::string& target, const QString& what)
{
    ui::ProgressWindow progress(this, QStringLiteral("正在恢复%1……").arg(what));
    const backup::StepResult result = backup::restoreArchive(m_archive, target, progress.callback());
    if (result.status == backup::StepStatus::Failed) {
        m_failure = QString::fromStdString(result.error);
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
    // A path whose status cannot be read counts as missing, because ec swallows the error.
    if (!std::filesystem::is_regular_file(m_archive, ec)) {
        ui::MessageBoxes::information(QStringLiteral("备份文件不存在！请重新选择！"));
        return;
    }
    const int type = RadioGroup->checkedId();
    m_failure.clear();

    // Any exception from the wait or the restore is caught below, so the message and the restart
    // still follow.
    m_server.ServerEndExecute();
    try {
        if (!m_server.waitForServerGone(std::chrono::seconds(10))) {
            m_failure = QStringLiteral("服务器进程在 10 秒内没有结束，为免覆盖正在使用的文件，没有进行恢复");
        } else if (type == 0) {
            RecoveryDataBase(0);
        } else {
            RecoveryFiles(0);
        }
    } catch (const std::exception& e) {
        m_failure = QString::fromUtf8(e.what());
    }
    // An empty m_failure means success, and the server is started only after the user has closed
    // the message.
    ui::MessageBoxes::information(m_failure.isEmpty() ? QStringLiteral("恢复成功！")
                                                      : QStringLiteral("恢复失败！\n") + m_failure);
    m_server.ServerStartExecute();
}
