#pragma once

#include <QApplication>
#include <QString>
#include <exception>

namespace trel::ui {

// The application object: the product's name on the desktop, Qt's texts in Chinese, exact window
// titles on X11. Every exception that escapes an event handler ends up here and is
// shown by the general error display; the event loop goes on.
class TrelApplication : public QApplication
{
public:
    TrelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Installs Qt's own Simplified Chinese translation (qtbase_zh_CN from Qt's translations folder).
// False when it is not installed: Qt's texts then stay English.
bool loadQtChineseTexts(QCoreApplication& app);

// On X11, keeps every window's title exactly as the window sets it, whatever the application's
// display name (the caption the task bar and the window switcher show for the application).
void keepExactWindowTitles(QGuiApplication& app);

// Shows an error through the general error display (text with its full-stop rule).
void showGeneralError(const QString& message);

// Runs an event handler and shows an error it raises with the general error display, so that
// the error never unwinds through Qt's own code (which is not exception-safe).
template <typename Handler>
void runGuarded(Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        showGeneralError(QString::fromUtf8(e.what()));
    }
}

} // namespace trel::ui
