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
    // The database step and the files step, prepared for the run's job: each reads the clock for
    // its archive's name and asks before an existing archive of that name is replaced. 0: the
    // step will run; 1: the user kept the existing archive, the step is skipped.
    int BackDataBase(int iTyep);
    int BackFiles(int iTyep);
    void SetBackPath(const std::string& folder);

    // Where the steps read the time for their archive names (tests fix it).
    void setTimeStampSource(std::function<std::string()> source) { m_timeStamp = std::move(source); }

    QPushButton* BtnSave = nullptr;

private:
    using ArchiveName = std::string (*)(const std::string& folder, const std::string& stamp);
    using StepMaker = backup::JobStep (*)(const trel::AppPaths&, const std::string&, const std::string&, bool);
    int PlanStep(ArchiveName archiveName, StepMaker makeStep);
    QString Outcome(const RunOutcome& outcome) const;

    std::function<std::string()> m_timeStamp;
    std::string m_folder; // of the backup in progress
};

} // namespace trel::ui
