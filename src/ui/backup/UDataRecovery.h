#pragma once

#include "ui/backup/ServerDataDialog.h"

namespace trel::ui {

// The restore dialog: unpacks a chosen backup archive into the server's data folder or its
// uploaded-files folder, with the server stopped meanwhile.
class TFrmDataRecovery : public ServerDataDialog
{
    Q_OBJECT
public:
    TFrmDataRecovery(const trel::AppPaths& paths, trel::ServerControl& server, QWidget* parent = nullptr);
    ~TFrmDataRecovery() override;

    void BtnOpenClick() override;
    void BtnOkClick() override;
    // The database step and the files step, prepared for the run's job (always 0).
    int RecoveryDataBase(int iTyep);
    int RecoveryFiles(int iTyep);

private:
    QString Outcome(const RunOutcome& outcome) const;

    std::string m_archive; // of the restore in progress
};

} // namespace trel::ui
