#include "ui/common/RefusalBox.h"

#include "platform/SignalPipe.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

namespace trel::ui {

void showRefusalBox(int& argc, char** argv, const std::string& text, int exitStatus)
{
    // A display that cannot be reached is fatal to Qt, which would abort: the refusal still ends
    // with its own status (the reason is already on standard error).
    static int fatalExitStatus = 0;
    fatalExitStatus = exitStatus;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        if (type == QtFatalMsg) {
            std::_Exit(fatalExitStatus);
        }
    });
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    QApplication app(argc, argv);
    loadQtChineseTexts(app);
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
