#include "ui/backup/ServerDataDialog.h"

#include "backup/BackupSteps.h"
#include "ui/common/MessageBoxes.h"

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

namespace trel::ui {

namespace {

constexpr auto ServerStopLimit = std::chrono::seconds(10);

} // namespace

ServerDataDialog::ServerDataDialog(const Texts& texts, const AppPaths& paths, ServerControl& server, QWidget* parent)
    : QDialog(parent)
    , m_paths(paths)
    , m_server(server)
{
    setObjectName(texts.objectName);
    setWindowTitle(texts.title);
    setModal(true);

    auto* group = new QGroupBox(texts.choiceTitle, this);
    auto* groupLayout = new QGridLayout(group);
    RadioGroup = new QButtonGroup(this);
    for (int i = 0; i < texts.choices.size(); ++i) {
        auto* radio = new QRadioButton(texts.choices[i], group);
        RadioGroup->addButton(radio, i);
        groupLayout->addWidget(radio, 0, i);
    }
    RadioGroup->button(0)->setChecked(true);

    Label2 = new QLabel(texts.pathLabel, this);
    EdtPath = new QLineEdit(this);
    BtnOpen = new QPushButton(texts.openButton, this);
    m_pathRow = new QHBoxLayout;
    m_pathRow->addWidget(Label2);
    m_pathRow->addWidget(EdtPath, 1);
    m_pathRow->addWidget(BtnOpen);

    Label1 = new QLabel(texts.notice, this);
    QFont font = Label1->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    Label1->setFont(font);
    Label1->setStyleSheet(QStringLiteral("color: red;"));
    Label1->setWordWrap(true);

    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnOk = new QPushButton(texts.okButton, this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BtnCancel);
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(m_pathRow);
    layout->addWidget(Label1);
    layout->addLayout(buttons);

    connect(BtnOpen, &QPushButton::clicked, this, [this] { BtnOpenClick(); });
    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { BtnCancelClick(); });
}

ServerDataDialog::~ServerDataDialog() = default;

void ServerDataDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void ServerDataDialog::FormShow()
{
    EdtPath->setText(QString::fromStdString(GetBackPath()));
}

std::string ServerDataDialog::GetBackPath() const
{
    return backup::GetBackPath(m_paths);
}

void ServerDataDialog::BtnCancelClick()
{
    reject();
}

void ServerDataDialog::runWithServerStopped(const QString& notGone,
                                            const std::function<void()>& work,
                                            const std::function<QString()>& outcome)
{
    m_server.ServerEndExecute();
    try {
        if (!m_server.waitForServerGone(ServerStopLimit)) {
            m_failures << notGone;
        } else {
            work();
        }
    } catch (const std::exception& e) {
        m_failures << QString::fromUtf8(e.what());
    }
    const QString result = outcome();
    emit resultReady(result);
    MessageBoxes::information(result);
    m_server.ServerStartExecute();
}

} // namespace trel::ui
