/*
 * Shows a modal backup dialog in which the user picks what to back up (all, database or files) and
 * the backup folder. The folder can be loaded from and saved to the settings file. On OK, an empty
 * folder is refused before anything else. The server is then stopped, and the steps run only once
 * every server process is gone and the folder exists. Each step runs on the dialog's thread with
 * its own progress window and reports through RecordStep, which fills m_failures and m_done for
 * the final message. The server is started again after that message.
 */
#include "backup/UDataBack.h"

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

namespace {

// This matches the ten seconds named in the message shown when the wait fails.
constexpr auto ServerStopLimit = std::chrono::seconds(10);

// The notice is red, bold, 1.4 times the default size, and wrapped.
QLabel* noticeLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: red;"));
    label->setWordWrap(true);
    return label;
}

} // namespace

TFrmDataBack::TFrmDataBack(const AppPaths& paths, server::ServerControl& server, QWidget* parent)
    : QDialog(parent)
    , m_paths(paths)
    , m_server(server)
    , m_timeStamp(&backup::currentTimeStamp)
{
    setObjectName(QStringLiteral("TFrmDataBack"));
    setWindowTitle(QStringLiteral("数据备份"));
    setModal(true);

    auto* group = new QGroupBox(QStringLiteral("备份类型选择"), this);
    auto* groupLayout = new QGridLayout(group);
    RadioGroup = new QButtonGroup(this);
    const QString items[] = {QStringLiteral("全部"), QStringLiteral("数据库"), QStringLiteral("文件")};
    // Button ids 0, 1 and 2 are read in BtnOkClick: 0 runs both steps, 1 only the database, 2 only
    // the files.
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(items[i], group);
        RadioGroup->addButton(radio, i);
        groupLayout->addWidget(radio, 0, i);
    }
    RadioGroup->button(0)->setChecked(true);

    Label2 = new QLabel(QStringLiteral("备份数据文件夹："), this);
    EdtPath = new QLineEdit(this);
    EdtPath->setObjectName(QStringLiteral("EdtPath"));
    BtnOpen = new QPushButton(QStringLiteral("浏览"), this);
    BtnSave = new QPushButton(QStringLiteral("保存"), this);
    BtnSave->setToolTip(QStringLiteral("保存备份数据的文件夹"));
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(Label2);
    pathRow->addWidget(EdtPath, 1);
    pathRow->addWidget(BtnOpen);
    pathRow->addWidget(BtnSave);

    Label1 = noticeLabel(QStringLiteral("注意：备份时会停止服务，影响客户端的使用；请慎重此操作。\n"
                                        "备份完成后会自动重启服务器。"),
                         this);

    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnOk = new QPushButton(QStringLiteral("备份"), this);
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
    connect(BtnSave, &QPushButton::clicked, this, [this] { BtnSaveClick(); });
    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { BtnCancelClick(); });
}

TFrmDataBack::~TFrmDataBack() = default;

void TFrmDataBack::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Non-spontaneous shows come from the program's own show or exec, so the path is reloaded from
    // the settings then. A window-system restore does not reload it and keeps what was typed.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TFrmDataBack::FormShow()
{
    EdtPath->setText(QString::fromStdString(GetBackPath()));
}

std::string TFrmDataBack::GetBackPath() const
{
    return backup::GetBackPath(m_paths.iniFileName());
}

void TFrmDataBack::SetBackPath(const std::string& folder)
{
    backup::SetBackPath(m_paths.iniFileName(), folder);
}

void TFrmDataBack::BtnOpenClick()
{
    const QString chosen = ui::FileDialogs::chooseFolder(
        this, QStringLiteral("选择备份的文件夹"), QString::fromUtf8(backup::FolderProposal));
    if (!chosen.isEmpty()) {
        EdtPath->setText(chosen);
    }
}

void TFrmDataBack::BtnSaveClick()
{
    // The field's text is stored as it stands, even when empty.
    SetBackPath(EdtPath->text().toStdString());
}

void TFrmDataBack::BtnCancelClick()
{
    reject();
}

// Returns 0 for a done step, which is counted in m_done, 1 for a skipped one, which is counted
// nowhere, and -1 for a failure, whose message is appended to m_failures.
int TFrmDataBack::RecordStep(const QString& what, const backup::StepResult& result)
{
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
    // The progress window lasts for this step only, and its callback is passed into the step.
    ui::ProgressWindow progress(this, QStringLiteral("正在备份数据库……"));
    // OK replaces the existing archive. Any other answer makes the step Skipped.
    auto confirm = [this](const std::string& archive) {
        return ui::MessageBoxes::warningOkCancel(this,
                                                 QStringLiteral("Warning"),
                                                 QStringLiteral("备份文件") + QString::fromStdString(archive)
                                                     + QStringLiteral("已经存在是否覆盖？"))
            == ui::MessageBoxes::Answer::Ok;
    };
    // m_timeStamp is called here, once for each step.
    return RecordStep(QStringLiteral("数据库备份"),
                      backup::backupDatabase(m_paths, m_folder, m_timeStamp(), confirm, progress.callback()));
}

int TFrmDataBack::BackFiles(int /*iTyep*/)
{
    ui::ProgressWindow progress(this, QStringLiteral("正在备份上传的文件……"));
    auto confirm = [this](const std::string& archive) {
        return ui::MessageBoxes::warningOkCancel(this,
                                                 QStringLiteral("Warning"),
                                                 QStringLiteral("备份文件") + QString::fromStdString(archive)
                                                     + QStringLiteral("已经存在是否覆盖？"))
            == ui::MessageBoxes::Answer::Ok;
    };
    return RecordStep(QStringLiteral("文件备份"),
                      backup::backupFiles(m_paths, m_folder, m_timeStamp(), confirm, progress.callback()));
}

void TFrmDataBack::BtnOkClick()
{
    const QString folderText = EdtPath->text();
    // Checked before the server is stopped, so a slip of the keyboard never leaves it down.
    if (folderText.trimmed().isEmpty()) {
        ui::MessageBoxes::information(QStringLiteral("请先填写备份数据文件夹！"));
        return;
    }
    // The folder and both counters are reset for every run, because RecordStep accumulates into
    // them.
    m_folder = folderText.toStdString();
    m_failures.clear();
    m_done = 0;
    const int type = RadioGroup->checkedId();

    // From here, any exception thrown inside the try below is caught, so the code still reaches
    // the restart at the end.
    m_server.ServerEndExecute();
    QString message;
    try {
        if (!m_server.waitForServerGone(ServerStopLimit)) {
            m_failures << QStringLiteral("服务器进程在 10 秒内没有结束，为免备份到正在写入的数据，没有进行备份");
        } else {
            std::error_code ec;
            // Errors come back through ec. If ec is clear but the path is not a directory, a file
            // of that name is in the way, and the message says so.
            std::filesystem::create_directories(m_folder, ec);
            if (ec || !std::filesystem::is_directory(m_folder)) {
                m_failures << QStringLiteral("无法创建备份文件夹 %1：%2")
                                  .arg(folderText, QString::fromStdString(ec ? ec.message() : "已有同名文件"));
            } else {
                if (type == 0 || type == 1) {
                    // The files step still runs after a failed database step. The return values
                    // are not needed because RecordStep has already recorded them.
                    BackDataBase(0);
                }
                if (type == 0 || type == 2) {
                    BackFiles(0);
                }
            }
        }
    } catch (const std::exception& e) {
        m_failures << QString::fromUtf8(e.what());
    }
    // Failures win over everything else. If nothing failed but no step was done (each asked step
    // was skipped), the backup is reported as cancelled. One done and one skipped step counts as
    // success.
    if (!m_failures.isEmpty()) {
        message = QStringLiteral("备份失败！\n") + m_failures.join(QStringLiteral("\n"));
    } else if (m_done == 0) {
        message = QStringLiteral("备份已取消，原有的备份文件保持不变。");
    } else {
        message = QStringLiteral("备份成功！");
    }
    ui::MessageBoxes::information(message);
    // The server restarts only after the user has closed the message.
    m_server.ServerStartExecute();
}
