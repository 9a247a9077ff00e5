#pragma once

#include "backup/BackupSteps.h"
#include "server/ServerControl.h"
#include "shell/AppPaths.h"

#include <QDialog>
#include <functional>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

namespace trel::ui {
class ProgressWindow;
}

// The backup dialog: archives the server's database, its uploaded files, or both, into the
// backup folder, with the server stopped meanwhile.
class TFrmDataBack : public QDialog
{
    Q_OBJECT
public:
    TFrmDataBack(const trel::AppPaths& paths, trel::server::ServerControl& server, QWidget* parent = nullptr);
    ~TFrmDataBack() override;

    void FormShow();
    void BtnOpenClick();
    void BtnSaveClick();
    void BtnOkClick();
    void BtnCancelClick();
    int BackDataBase(int iTyep);
    int BackFiles(int iTyep);
    std::string GetBackPath() const;
    void SetBackPath(const std::string& folder);

    // Where the steps read the time for their archive names (tests fix it).
    void setTimeStampSource(std::function<std::string()> source) { m_timeStamp = std::move(source); }

    QButtonGroup* RadioGroup = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* EdtPath = nullptr;
    QPushButton* BtnOpen = nullptr;
    QPushButton* BtnSave = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* BtnCancel = nullptr;
    QPushButton* BtnOk = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    int RecordStep(const QString& what, const trel::backup::StepResult& result);

    trel::AppPaths m_paths;
    trel::server::ServerControl& m_server;
    std::function<std::string()> m_timeStamp;
    std::string m_folder; // of the backup in progress
    trel::ui::ProgressWindow* m_progress = nullptr;
    QStringList m_failures;
    int m_done = 0;
};
