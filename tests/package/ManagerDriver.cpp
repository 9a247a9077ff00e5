// Drives the installed manager as a user would, from inside its own process: preloaded
// (LD_PRELOAD) into /opt/trelgrid/bin/trelgridmanage by scripts/package_test.sh, it waits until the
// server runs, ticks "开机自启动" on and off, opens the backup dialog from the tray menu and backs
// everything up into the folder the dialog proposes. Every message box that appears is written to
// the log and closed; the script reads the log and checks the files.
//
// Environment: TREL_DRIVER_LOG (the log), TREL_DRIVER_ENTRY (where the autostart entry should
// appear), TREL_DRIVER_COPY (where to copy the entry while it exists); or TREL_DRIVER_WAIT_FILE
// alone, for a user outside the group (see start()).
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <functional>

namespace {

QFile* logFile = nullptr;

void note(const QString& line)
{
    logFile->write(line.toUtf8() + '\n');
    logFile->flush();
}

QWidget* mainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("TFrmMain")) {
            return w;
        }
    }
    return nullptr;
}

bool serverRunning()
{
    QWidget* window = mainWindow();
    if (!window) {
        return false;
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("服务器已运行")) {
            return true;
        }
    }
    return false;
}

QAction* menuAction(const char* name)
{
    QWidget* window = mainWindow();
    return window ? window->findChild<QAction*>(QLatin1String(name)) : nullptr;
}

bool backupStarted = false;
int boxesSeen = 0;

// Closes message boxes (logging them) and starts the backup in the backup dialog. Runs in nested
// event loops too, so it must never block itself: a timer is not fired again while its own handler
// runs, so the blocking click goes to a timer of its own.
void watch()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        note(QStringLiteral("box icon=%1 text=%2")
                 .arg(static_cast<int>(box->icon()))
                 .arg(box->text().replace(QLatin1Char('\n'), QLatin1String(" | "))));
        ++boxesSeen;
        box->done(QMessageBox::Ok);
        return;
    }
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (!dialog || dialog->objectName() != QLatin1String("TFrmDataBack") || backupStarted) {
        return;
    }
    backupStarted = true;
    QTimer::singleShot(0, dialog, [dialog] {
        auto* folder = dialog->findChild<QLineEdit*>(QStringLiteral("EdtPath"));
        note(QStringLiteral("backup folder=%1").arg(folder ? folder->text() : QStringLiteral("?")));
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("备份")) {
                // The backup runs on its own while the button is disabled; it is enabled again
                // once the result box is closed and the server started again.
                button->click();
                auto* poll = new QTimer(dialog);
                QObject::connect(poll, &QTimer::timeout, dialog, [dialog, button, poll] {
                    if (button->isEnabled()) {
                        poll->stop();
                        note(QStringLiteral("backup finished"));
                        dialog->reject();
                    }
                });
                poll->start(100);
                return;
            }
        }
        dialog->reject();
    });
}

// One step after the other; each waits for its condition, at most `tries` quarter seconds.
struct Step
{
    QString name;
    std::function<bool()> ready;
    std::function<void()> act;
    int tries;
};

QList<Step>* steps = nullptr;

void runSteps()
{
    if (steps->isEmpty()) {
        note(QStringLiteral("done"));
        return;
    }
    Step& step = steps->first();
    if (!step.ready()) {
        if (--step.tries <= 0) {
            note(QStringLiteral("timeout %1").arg(step.name));
            return;
        }
        QTimer::singleShot(250, qApp, runSteps);
        return;
    }
    note(QStringLiteral("step %1").arg(step.name));
    const Step current = steps->takeFirst();
    current.act();
    QTimer::singleShot(250, qApp, runSteps);
}

void entryState(const char* when)
{
    const QString entry = qEnvironmentVariable("TREL_DRIVER_ENTRY");
    const bool exists = QFile::exists(entry);
    note(QStringLiteral("autostart %1 exists=%2").arg(QLatin1String(when)).arg(exists ? 1 : 0));
    if (exists) {
        QFile::remove(qEnvironmentVariable("TREL_DRIVER_COPY"));
        QFile::copy(entry, qEnvironmentVariable("TREL_DRIVER_COPY"));
    }
}

void clickAutostart()
{
    if (auto* box = mainWindow()->findChild<QCheckBox*>(QStringLiteral("ChkAutoStart"))) {
        box->click();
    } else {
        note(QStringLiteral("no ChkAutoStart"));
    }
}

void start()
{
    qunsetenv("LD_PRELOAD"); // the server and the browser opener run without the driver
    logFile = new QFile(qEnvironmentVariable("TREL_DRIVER_LOG"), qApp);
    if (!logFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::abort();
    }
    auto* watcher = new QTimer(qApp);
    QObject::connect(watcher, &QTimer::timeout, watch);
    watcher->start(100);

    // A user outside the group: only wait until the server's database appears where the manager
    // sent the server, and until the manager has said what it could not write.
    const QString waitFile = qEnvironmentVariable("TREL_DRIVER_WAIT_FILE");
    if (!waitFile.isEmpty()) {
        steps = new QList<Step> {
            {QStringLiteral("server data"), [waitFile] { return QFile::exists(waitFile); }, [] {}, 240},
            {QStringLiteral("message"), [] { return boxesSeen > 0; }, [] {}, 240},
        };
        QTimer::singleShot(0, qApp, runSteps);
        return;
    }
    steps = new QList<Step> {
        {QStringLiteral("server running"), serverRunning, [] {}, 240},
        {QStringLiteral("autostart on"),
         [] { return true; },
         [] {
             clickAutostart();
             entryState("on");
         },
         1},
        {QStringLiteral("autostart off"),
         [] { return true; },
         [] {
             clickAutostart();
             entryState("off");
         },
         1},
        {QStringLiteral("backup"),
         [] { return menuAction("btnDataBack") != nullptr; },
         [] { menuAction("btnDataBack")->trigger(); },
         40},
        {QStringLiteral("server running again"), serverRunning, [] {}, 240},
    };
    QTimer::singleShot(0, qApp, runSteps);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
