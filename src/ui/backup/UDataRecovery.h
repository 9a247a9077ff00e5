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
    int RecoveryDataBase(int iTyep);
    int RecoveryFiles(int iTyep);

private:
    int Restore(const std::string& target, const QString& what);

    std::string m_archive; // of the restore in progress
};

} // namespace trel::ui
