#pragma once

#include "backup/ZipArchive.h"

#include <QString>
#include <memory>

class QProgressDialog;
class QWidget;

namespace trel::ui {

// A progress window for one archiving or extracting run: files and bytes done, repainted while
// the work goes on (the work calls back on the user-interface thread, which then handles the
// pending events).
class ProgressWindow
{
public:
    ProgressWindow(QWidget* parent, const QString& title);
    ~ProgressWindow();
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    backup::ProgressFn callback();

private:
    void update(const backup::Progress& progress);

    std::unique_ptr<QProgressDialog> m_dialog;
    QString m_title;
};

} // namespace trel::ui
