#include "ui/backup/ServerDataDialog.h"

#include "backup/BackupSteps.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/ProgressWindow.h"
#include "ui/common/TrelApplication.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace trel::ui {

namespace {

constexpr int ServerPollMs = 100;
// The job stops at its next progress report (at most about 100 ms apart); this only bounds a
// step stuck in the file system.
constexpr auto AbandonLimit = std::chrono::seconds(5);

QPushButton* button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    // Enter presses no button: a stray Enter in the path field must not stop the server.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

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
    EdtPath->setObjectName(QStringLiteral("EdtPath"));
    BtnOpen = button(texts.openButton, this);
    BtnOpen->setObjectName(QStringLiteral("BtnOpen"));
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

    BtnCancel = button(QStringLiteral("取消"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnOk = button(texts.okButton, this);
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BtnCancel);
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(m_pathRow);
    layout->addWidget(Label1);
    layout->addLayout(buttons);

    connect(BtnOpen, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnOpenClick(); }); });
    connect(BtnOk, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnOkClick(); }); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnCancelClick(); }); });

    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(ServerPollMs);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { runGuarded([this] { pollServer(); }); });
}

ServerDataDialog::~ServerDataDialog()
{
    if (busy()) {
        // The derived dialog is gone already: nothing may hear of the state change.
        blockSignals(true);
        abandon();
    }
}

void ServerDataDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void ServerDataDialog::keyPressEvent(QKeyEvent* event)
{
    if (busy()) {
        if (event->key() == Qt::Key_Escape && m_job) {
            m_job->cancel();
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ServerDataDialog::closeEvent(QCloseEvent* event)
{
    if (busy()) {
        if (m_job) {
            m_job->cancel();
        }
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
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

void ServerDataDialog::reject()
{
    if (busy()) {
        abandon();
    }
    QDialog::reject();
}

void ServerDataDialog::setState(State state)
{
    const bool wasBusy = busy();
    m_state = state;
    const bool idle = state == State::Idle;
    for (QWidget* control : {static_cast<QWidget*>(EdtPath),
                             static_cast<QWidget*>(BtnOpen),
                             static_cast<QWidget*>(BtnOk),
                             static_cast<QWidget*>(BtnCancel)}) {
        control->setEnabled(idle);
    }
    for (QAbstractButton* choice : RadioGroup->buttons()) {
        choice->setEnabled(idle);
    }
    if (wasBusy != busy()) {
        emit busyChanged(busy());
    }
}

void ServerDataDialog::runWithServerStopped(std::function<std::vector<backup::JobStep>()> plan,
                                            std::function<QString(const RunOutcome&)> describe)
{
    if (busy() || m_abandoned) {
        return;
    }
    m_planner = std::move(plan);
    m_describe = std::move(describe);
    setState(State::WaitingForServer);
    try {
        m_server.ServerEndExecute();
    } catch (...) {
        setState(State::Idle);
        throw;
    }
    // The tray's start action stays usable during the run: it must not bring the server back
    // while its files are being worked on.
    m_server.holdStopped(true);
    m_stopDeadline = std::chrono::steady_clock::now() + m_stopLimit;
    pollServer();
}

// Touching the files is safe only once the stopped server has ended and no other process of its
// name (one left by a crashed manager, or started by hand) is running.
void ServerDataDialog::pollServer()
{
    if (m_state != State::WaitingForServer) {
        m_pollTimer->stop();
        return;
    }
    if (m_server.waitForServerGone(std::chrono::milliseconds(0)) && !m_server.anyServerProcess()) {
        m_pollTimer->stop();
        startJob();
        return;
    }
    if (std::chrono::steady_clock::now() >= m_stopDeadline) {
        m_pollTimer->stop();
        RunOutcome outcome;
        outcome.serverStayed = true;
        finishRun(outcome);
        return;
    }
    if (!m_pollTimer->isActive()) {
        m_pollTimer->start();
    }
}

void ServerDataDialog::startJob()
{
    std::vector<backup::JobStep> steps;
    try {
        steps = m_planner();
    } catch (const std::exception& e) {
        // The server is down already: the run still ends with its message and a restart.
        RunOutcome outcome;
        outcome.steps.push_back({{}, {backup::StepStatus::Failed, {}, e.what()}});
        finishRun(outcome);
        return;
    }
    if (steps.empty()) {
        finishRun({});
        return;
    }
    m_stepNames.clear();
    for (const auto& step : steps) {
        m_stepNames.push_back(step.name);
    }
    m_finishedJob.reset();
    m_job = std::make_unique<backup::BackupJob>(std::move(steps));
    m_progress = new ProgressWindow(this);
    connect(m_job.get(),
            &backup::BackupJob::stepStarted,
            m_progress,
            [progress = m_progress](int, const QString& title) { progress->setStep(title); });
    connect(m_job.get(),
            &backup::BackupJob::progressed,
            m_progress,
            [progress = m_progress](int, const backup::Progress& p) { progress->update(p); });
    connect(m_progress, &ProgressWindow::cancelRequested, m_job.get(), &backup::BackupJob::cancel);
    connect(m_job.get(), &backup::BackupJob::finished, this, [this](const backup::JobResult& result) {
        runGuarded([this, &result] { jobFinished(result); });
    });
    setState(State::Running);
    m_progress->showAfter(int(m_progressDelay.count()));
    m_job->start();
}

void ServerDataDialog::jobFinished(const backup::JobResult& result)
{
    RunOutcome outcome;
    outcome.cancelled = result.cancelled;
    for (size_t i = 0; i < result.steps.size(); ++i) {
        outcome.steps.push_back({i < m_stepNames.size() ? m_stepNames[i] : std::string(), result.steps[i]});
    }
    // The job is the sender of the signal being handled; it is kept (its worker has ended) until
    // the next run or the dialog's end.
    m_finishedJob = std::move(m_job);
    closeProgress();
    finishRun(outcome);
}

void ServerDataDialog::finishRun(const RunOutcome& outcome)
{
    setState(State::Reporting);
    struct BackToIdle
    {
        ServerDataDialog* dialog;
        ~BackToIdle()
        {
            dialog->setState(State::Idle);
            emit dialog->runFinished();
        }
    } backToIdle {this};
    if (m_abandoned) {
        return;
    }
    const QString result = m_describe(outcome);
    emit resultReady(result);
    MessageBoxes::information(result);
    // The message box may have run while the close message arrived: look again.
    if (!m_abandoned) {
        m_server.holdStopped(false);
        m_server.ServerStartExecute();
    }
}

void ServerDataDialog::abandon()
{
    m_abandoned = true;
    m_pollTimer->stop();
    if (m_job) {
        m_job->disconnect(this);
        m_job->cancel();
        if (!m_job->wait(AbandonLimit)) {
            // Still inside a step: let it end on its own and delete itself then.
            backup::BackupJob* job = m_job.release();
            connect(job, &backup::BackupJob::finished, job, &QObject::deleteLater);
        }
        m_job.reset();
    }
    closeProgress();
    if (m_state != State::Idle) {
        m_server.holdStopped(false);
    }
    // A result being shown returns into finishRun, which sees the flag and ends the run there.
    if (m_state != State::Reporting) {
        setState(State::Idle);
    }
}

void ServerDataDialog::closeProgress()
{
    if (m_progress) {
        m_progress->hide();
        m_progress->deleteLater();
        m_progress = nullptr;
    }
}

QString ServerDataDialog::serverStayedText(const QString& consequence) const
{
    const auto seconds = (m_stopLimit.count() + 999) / 1000;
    return QStringLiteral("仍有 trelnode 进程在运行（等待 %1 秒后仍未结束），为免%2。").arg(seconds).arg(consequence);
}

} // namespace trel::ui
