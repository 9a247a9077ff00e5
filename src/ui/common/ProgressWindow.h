#pragma once

#include "backup/ZipArchive.h"

#include <QDialog>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace trel::ui {

// The progress of an archiving or extracting run: the step, files and bytes done, and a button
// to cancel. It is updated from signals and never runs an event loop of its own. Window-modal:
// shown with show(), it appears only when the work lasts longer than a moment.
class ProgressWindow : public QDialog
{
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget* parent);
    ~ProgressWindow() override;

    void setStep(const QString& title);
    void update(const backup::Progress& progress);
    // Shows the window once `delayMs` have passed, unless it has been hidden meanwhile: a hidden
    // window stays hidden for good, so that a job that ended within the delay never shows it
    // over what comes next (the result box).
    void showAfter(int delayMs);
    void setVisible(bool visible) override;

    QLabel* LblStep = nullptr;
    QProgressBar* Bar = nullptr;
    QPushButton* BtnCancel = nullptr;

signals:
    // The user asked to cancel (the button, Escape or the window's close button). The window
    // stays until the owner closes it when the work has ended.
    void cancelRequested();

public slots:
    void reject() override;

private:
    QString m_title;
    QTimer* m_showTimer = nullptr;
    bool m_dismissed = false; // hidden by its owner: never shown again
};

// The progress text: the step's title, then files and MB done of their totals.
QString progressText(const QString& title, const backup::Progress& progress);
// Per mille done: by bytes, by files when there are no bytes, complete when there is nothing.
int progressPerMille(const backup::Progress& progress);

} // namespace trel::ui
