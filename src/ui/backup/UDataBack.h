#pragma once

#include "backup/BackupSteps.h"
#include "ui/backup/ServerDataDialog.h"

#include <functional>

namespace trel::ui {

// The backup dialog: archives the server's database, its uploaded files, or both, into the
// backup folder, with the server stopped meanwhile.
class TFrmDataBack : public ServerDataDialog
{
    Q_OBJECT
public:
    TFrmDataBack(const trel::AppPaths& paths, trel::ServerControl& server, QWidget* parent = nullptr);
    ~TFrmDataBack() override;

    void BtnOpenClick() override;
    void BtnSaveClick();
    void BtnOkClick() override;
    int BackDataBase(int iTyep);
    int BackFiles(int iTyep);
    void SetBackPath(const std::string& folder);

    // Where the steps read the time for their archive names (tests fix it).
    void setTimeStampSource(std::function<std::string()> source) { m_timeStamp = std::move(source); }

    QPushButton* BtnSave = nullptr;

private:
    using Step = trel::backup::StepResult (*)(const trel::AppPaths&,
                                              const std::string&,
                                              const std::string&,
                                              const trel::backup::ConfirmReplace&,
                                              const trel::backup::ProgressFn&);
    // Runs one backup step under a progress window and counts its result.
    int RunStep(Step step, const QString& what, const QString& progressTitle);

    std::function<std::string()> m_timeStamp;
    std::string m_folder; // of the backup in progress
    int m_done = 0;
};

} // namespace trel::ui
