#pragma once

#include "core/AppPaths.h"
#include "core/ServerControl.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <string>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace trel::ui {

// What the backup and the restore dialog have in common: a choice of what to handle, a path
// with a button to choose it, a red notice, Cancel and OK; the path proposed from the settings
// file when the dialog is shown; and the work done while the server is stopped.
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
    ~ServerDataDialog() override;

    void FormShow();
    virtual void BtnOpenClick() = 0;
    virtual void BtnOkClick() = 0;
    void BtnCancelClick();
    // The backup folder of the settings file.
    std::string GetBackPath() const;

    QButtonGroup* RadioGroup = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* EdtPath = nullptr;
    QPushButton* BtnOpen = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* BtnCancel = nullptr;
    QPushButton* BtnOk = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

    // Stops the server and, once its process is gone, runs `work`. A server that does not end
    // in time (`notGone` is recorded and the work left undone) and an exception both land in
    // m_failures. Then shows outcome() and starts the server again.
    void runWithServerStopped(const QString& notGone,
                              const std::function<void()>& work,
                              const std::function<QString()>& outcome);

    QHBoxLayout* m_pathRow = nullptr; // label, path, open button
    AppPaths m_paths;
    ServerControl& m_server;
    QStringList m_failures; // of the run in progress
};

} // namespace trel::ui
