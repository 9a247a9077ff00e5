#pragma once

#include "backup/BackupSteps.h"
#include "server/ServerControl.h"
#include "shell/AppPaths.h"

#include <QDialog>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

// The restore dialog: unpacks a chosen backup archive into the server's data folder or its
// uploaded-files folder, with the server stopped meanwhile.
class TFrmDataRecovery : public QDialog
{
    Q_OBJECT
public:
    TFrmDataRecovery(const trel::AppPaths& paths, trel::server::ServerControl& server, QWidget* parent = nullptr);
    ~TFrmDataRecovery() override;

    void FormShow();
    void BtnOpenClick();
    void BtnOkClick();
    void BtnCancelClick();
    int RecoveryDataBase(int iTyep);
    int RecoveryFiles(int iTyep);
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

private:
    int Restore(const std::string& target, const QString& what);

    trel::AppPaths m_paths;
    trel::server::ServerControl& m_server;
    std::string m_archive; // of the restore in progress
    QString m_failure;
};
