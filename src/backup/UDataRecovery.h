#pragma once

#include "backup/ServerDataDialog.h"

// The restore dialog: unpacks a chosen backup archive into the server's data folder or its
// uploaded-files folder, with the server stopped meanwhile.
class TFrmDataRecovery : public trel::ui::ServerDataDialog
{
    Q_OBJECT
public:
    TFrmDataRecovery(const trel::AppPaths& paths, trel::server::ServerControl& server, QWidget* parent = nullptr);
    ~TFrmDataRecovery() override;

    void BtnOpenClick() override;
    void BtnOkClick() override;
    int RecoveryDataBase(int iTyep);
    int RecoveryFiles(int iTyep);

private:
    int Restore(const std::string& target, const QString& what);

    std::string m_archive; // of the restore in progress
};
