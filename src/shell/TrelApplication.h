#pragma once

#include <QApplication>

namespace trel::ui {

// The application object. Every exception that escapes an event handler ends up here and is
// shown by the general error display; the event loop goes on.
class TrelApplication : public QApplication
{
public:
    TrelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows an error through the general error display (text with its full-stop rule).
void showGeneralError(const QString& message);

} // namespace trel::ui
