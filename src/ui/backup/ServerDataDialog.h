#pragma once

#include "backup/BackupJob.h"
#include "core/AppPaths.h"
#include "core/ServerControl.h"

#include <QDialog>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace trel::ui {

class ProgressWindow;

// What the backup and the restore dialog have in common: a choice of what to handle, a path
// with a button to choose it, a red notice, Cancel and OK; the path proposed from the settings
// file when the dialog is shown; and the work done while the server is stopped.
//
// A run goes: stop the server; wait, polling without blocking, until no server process is left;
// run the work as a job on a worker thread with a progress window fed by its signals; show the
// result; start the server again. The user interface never waits inside an event loop of its
// own for any of it.
class ServerDataDialog : public QDialog
{
    Q_OBJECT
public:
    struct Texts
    {
        QString objectName;
        QString title;
        QString choiceTitle;
        QStringList choices;
        QString pathLabel;
        QString openButton;
        QString notice;
        QString okButton;
    };

    ServerDataDialog(const Texts& texts, const AppPaths& paths, ServerControl& server, QWidget* parent = nullptr);
    // A run still in progress is abandoned.
    ~ServerDataDialog() override;

    void FormShow();
    virtual void BtnOpenClick() = 0;
    virtual void BtnOkClick() = 0;
    void BtnCancelClick();
    // The backup folder of the settings file.
    std::string GetBackPath() const;

    // From OK until the run's result has been shown and the server started again.
    bool busy() const { return m_state != State::Idle; }
    // True while the job's worker thread exists (between the server's end and the result).
    bool jobRunning() const { return m_job != nullptr; }
    // Ends the run in progress for good, as the close message must: the wait for the server is
    // dropped, a running job is cancelled at its next safe point and waited for (bounded), and
    // this dialog never starts the server again and runs nothing more. reject() during a run
    // does the same.
    void abandon();
    bool abandoned() const { return m_abandoned; }
    void reject() override;

    // How long the stopped server gets to end before the run is given up (10 s).
    void setServerStopLimit(std::chrono::milliseconds limit) { m_stopLimit = limit; }
    // How long a job runs before its progress window appears (300 ms): a job that ends sooner
    // shows none.
    void setProgressDelay(std::chrono::milliseconds delay) { m_progressDelay = delay; }
    // The progress window of the running job, null when none.
    ProgressWindow* progressWindow() const { return m_progress; }

    QButtonGroup* RadioGroup = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* EdtPath = nullptr;
    QPushButton* BtnOpen = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* BtnCancel = nullptr;
    QPushButton* BtnOk = nullptr;

signals:
    void busyChanged(bool busy);
    // The run's result was shown (and, unless abandoned, the server started again).
    void runFinished();
    // The result line of a finished backup or restore, as the message box shows it.
    void resultReady(const QString& result);

protected:
    void showEvent(QShowEvent* event) override;
    // Escape during a run cancels the job (the server is started again afterwards); Enter
    // presses no button.
    void keyPressEvent(QKeyEvent* event) override;
    // Closing the window during a run (its close button) is the user's cancel, like Escape: the
    // dialog stays until the run has ended and the server is started again. The close message
    // goes through reject() or abandon() instead.
    void closeEvent(QCloseEvent* event) override;

    // One step that ran, with the name its messages use.
    struct RanStep
    {
        std::string name;
        backup::StepResult result;
    };
    struct RunOutcome
    {
        bool serverStayed = false; // a server process outlived the wait: nothing was touched
        bool cancelled = false;
        std::vector<RanStep> steps;
    };

    // Starts a run (see the class comment). Once the server is gone, `plan` gives the job's steps
    // (an empty plan ends the run at once); when the job has finished, `describe` gives the
    // message shown before the server is started again. Does nothing while a run is in progress
    // or after abandon().
    void runWithServerStopped(std::function<std::vector<backup::JobStep>()> plan,
                              std::function<QString(const RunOutcome&)> describe);
    // "仍有trelnode进程在运行……" with the wait's length, for an outcome whose server stayed: what
    // was avoided, and what was not done.
    QString serverStayedText(const QString& avoided, const QString& notDone) const;

    QHBoxLayout* m_pathRow = nullptr; // label, path, open button
    std::vector<backup::JobStep> m_plan; // the steps being prepared for the next job
    AppPaths m_paths;
    ServerControl& m_server;

private:
    enum class State { Idle, WaitingForServer, Running, Reporting };
    void setState(State state);
    void pollServer();
    void startJob();
    void jobFinished(const backup::JobResult& result);
    void finishRun(const RunOutcome& outcome);
    void closeProgress();

    State m_state = State::Idle;
    bool m_abandoned = false;
    std::chrono::milliseconds m_stopLimit = backup::serverGoneLimit;
    std::chrono::milliseconds m_progressDelay {300};
    std::chrono::steady_clock::time_point m_stopDeadline;
    QTimer* m_pollTimer = nullptr;
    std::function<std::vector<backup::JobStep>()> m_planner;
    std::function<QString(const RunOutcome&)> m_describe;
    std::vector<std::string> m_stepNames; // of the running job
    std::unique_ptr<backup::BackupJob> m_job;
    std::unique_ptr<backup::BackupJob> m_finishedJob;
    ProgressWindow* m_progress = nullptr;
};

} // namespace trel::ui
