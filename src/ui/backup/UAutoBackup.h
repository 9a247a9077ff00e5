#pragma once

#include "core/AppPaths.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace trel::ui {

// The scheduled backup's settings: on or off, the time of day, what to archive and how many
// archives of each kind to keep.
class TFrmAutoBackup : public QDialog
{
    Q_OBJECT
public:
    TFrmAutoBackup(const AppPaths& paths, QWidget* parent = nullptr);

    // Loads the settings file's values into the controls.
    void FormShow();
    // Checks the values and writes them; a value out of range is named and nothing is written.
    void BtnSaveClick();
    void BtnCancelClick();

    QCheckBox* ChkEnabled = nullptr;
    QTimeEdit* EdtTime = nullptr;
    QButtonGroup* RGType = nullptr;
    QLineEdit* EdtKeep = nullptr;
    QPushButton* BtnSave = nullptr;
    QPushButton* BtnCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppPaths m_paths;
};

} // namespace trel::ui
