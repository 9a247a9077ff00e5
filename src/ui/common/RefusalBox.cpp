#include "ui/common/RefusalBox.h"

#include "platform/SignalPipe.h"
#include "ui/common/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

namespace trel::ui {

void showRefusalBox(int& argc, char** argv, const std::string& text)
{
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical, ApplicationTitle, QString::fromStdString(text), QMessageBox::Ok);
    const int signalFd = platform::SignalPipe::install();
    if (signalFd >= 0) {
        auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, &box);
        QObject::connect(notifier, &QSocketNotifier::activated, &box, [&box] {
            if (platform::SignalPipe::drain().terminate) {
                box.reject();
            }
        });
    }
    if (!platform::SignalPipe::terminationRequested()) {
        box.exec();
    }
}

} // namespace trel::ui
