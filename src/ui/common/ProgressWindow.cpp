/*
 * Shows a window-modal dialog with the step and its counts in a label, a bar scaled to per mille,
 * and a cancel button. setStep restarts the counts under a new title, and update renders each
 * Progress through progressText and progressPerMille. showAfter arms a single-shot timer that
 * calls show(). Once the window is hidden, setVisible marks it dismissed, so neither the timer nor
 * a later show brings it back. Cancelling never closes the window.
 */
#include "ui/common/ProgressWindow.h"

#include "ui/common/MessageBoxes.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace trel::ui {

QString progressText(const QString& title, const backup::Progress& p)
{
    // Bytes are shown in MiB with one decimal: 1,572,864 bytes give 1.5.
    const double mib = 1024.0 * 1024.0;
    return QStringLiteral("%1\n已完成%2/%3个文件，%4/%5 MB")
        .arg(title)
        .arg(p.filesDone)
        .arg(p.filesTotal)
        .arg(double(p.bytesDone) / mib, 0, 'f', 1)
        .arg(double(p.bytesTotal) / mib, 0, 'f', 1);
}

int progressPerMille(const backup::Progress& p)
{
    if (p.bytesTotal) {
        // Done is clamped to the total so the bar stops at 1000: 300 of 1,200 bytes give 250.
        return int(std::min(p.bytesDone, p.bytesTotal) * 1000 / p.bytesTotal);
    }
    if (p.filesTotal) {
        return int(std::min(p.filesDone, p.filesTotal) * 1000 / p.filesTotal);
    }
    return 1000;
}

ProgressWindow::ProgressWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("ProgressWindow"));
    setWindowTitle(ApplicationTitle);
    setWindowModality(Qt::WindowModal);
    LblStep = new QLabel(this);
    LblStep->setMinimumWidth(360);
    Bar = new QProgressBar(this);
    Bar->setRange(0, 1000);
    Bar->setValue(0);
    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnCancel->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblStep);
    layout->addWidget(Bar);
    layout->addWidget(BtnCancel, 0, Qt::AlignRight);
    connect(BtnCancel, &QPushButton::clicked, this, &ProgressWindow::reject);
    m_showTimer = new QTimer(this);
    m_showTimer->setSingleShot(true);
    connect(m_showTimer, &QTimer::timeout, this, [this] { show(); });
}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::setStep(const QString& title)
{
    m_title = title;
    update(backup::Progress {});
}

void ProgressWindow::update(const backup::Progress& progress)
{
    LblStep->setText(progressText(m_title, progress));
    Bar->setValue(progressPerMille(progress));
}

void ProgressWindow::showAfter(int delayMs)
{
    if (!m_dismissed) {
        m_showTimer->start(delayMs);
    }
}

void ProgressWindow::setVisible(bool visible)
{
    if (!visible) {
        m_dismissed = true;
        m_showTimer->stop();
    } else if (m_dismissed) {
        return;
    }
    QDialog::setVisible(visible);
}

void ProgressWindow::reject()
{
    // While the button is disabled, further requests from Escape or the close button are ignored,
    // so cancelRequested is not emitted again.
    if (!BtnCancel->isEnabled()) {
        return;
    }
    BtnCancel->setEnabled(false);
    // Stored as the title, so progress updates that still arrive keep showing it.
    m_title = QStringLiteral("正在取消……");
    LblStep->setText(m_title);
    emit cancelRequested();
}

} // namespace trel::ui
