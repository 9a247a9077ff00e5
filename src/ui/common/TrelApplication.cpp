#include "ui/common/TrelApplication.h"

#include "ui/common/MessageBoxes.h"

#include <exception>

namespace trel::ui {

TrelApplication::TrelApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("trelgridmanage"));
}

bool TrelApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showGeneralError(QString::fromUtf8(e.what()));
    } catch (...) {
        showGeneralError(QStringLiteral("未知错误"));
    }
    return false;
}

void showGeneralError(const QString& message)
{
    MessageBoxes::error(generalErrorText(message));
}

} // namespace trel::ui
