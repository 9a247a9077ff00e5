#include "ui/common/ProgressWindow.h"

#include <QCoreApplication>
#include <QProgressDialog>

#include "ui/common/MessageBoxes.h"

namespace trel::ui {

ProgressWindow::ProgressWindow(QWidget* parent, const QString& title)
    : m_dialog(std::make_unique<QProgressDialog>(parent))
    , m_title(title)
{
    m_dialog->setWindowTitle(ApplicationTitle);
    m_dialog->setCancelButton(nullptr);
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setMinimumDuration(300);
    m_dialog->setRange(0, 1000);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    m_dialog->setLabelText(title);
}

ProgressWindow::~ProgressWindow() = default;

backup::ProgressFn ProgressWindow::callback()
{
    return [this](const backup::Progress& p) { update(p); };
}

void ProgressWindow::update(const backup::Progress& p)
{
    const double mib = 1024.0 * 1024.0;
    m_dialog->setLabelText(QStringLiteral("%1\n已完成 %2 / %3 个文件，%4 / %5 MB")
                               .arg(m_title)
                               .arg(p.filesDone)
                               .arg(p.filesTotal)
                               .arg(double(p.bytesDone) / mib, 0, 'f', 1)
                               .arg(double(p.bytesTotal) / mib, 0, 'f', 1));
    const int value = p.bytesTotal ? int(p.bytesDone * 1000 / p.bytesTotal)
                                   : (p.filesTotal ? int(p.filesDone * 1000 / p.filesTotal) : 1000);
    m_dialog->setValue(value);
    QCoreApplication::processEvents();
}

} // namespace trel::ui
