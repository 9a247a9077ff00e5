#include "ui/common/TrelApplication.h"

#include "platform/WindowTitle.h"
#include "ui/common/MessageBoxes.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPlatformSurfaceEvent>
#include <QTranslator>
#include <QWidget>
#include <QWindow>
#include <exception>

namespace trel::ui {
namespace {

// Qt's X11 windows append " — <display name>" to every title that does not already end with
// the display name. The manager's windows keep exactly the titles they are given: after Qt has
// set a title (creation of the native window, a title change, showing), it is written again as
// it stands.
class ExactX11WindowTitles : public QObject
{
public:
    ExactX11WindowTitles(QObject* parent, void* connection)
        : QObject(parent)
        , m_connection(connection)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::WindowTitleChange:
        case QEvent::Show:
            break;
        case QEvent::PlatformSurface:
            if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType()
                != QPlatformSurfaceEvent::SurfaceCreated) {
                return false;
            }
            break;
        default:
            return false;
        }
        QWindow* window = qobject_cast<QWindow*>(watched);
        if (!window) {
            if (const auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow()) {
                window = widget->windowHandle();
            }
        }
        if (window && window->handle()) {
            platform::setX11WindowTitle(m_connection, uint32_t(window->winId()), window->title().toStdString());
        }
        return false;
    }

private:
    void* m_connection;
};

} // namespace

TrelApplication::TrelApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("trelgridmanage"));
    // The name the desktop gives the application is the product's, whatever caption the main
    // window has been given in the settings file.
    setApplicationDisplayName(ApplicationTitle);
    setDesktopFileName(QStringLiteral("trelgridmanage"));
    loadQtChineseTexts(*this);
    keepExactWindowTitles(*this);
}

bool loadQtChineseTexts(QCoreApplication& app)
{
    // Qt's own texts (standard buttons, its file and folder choosers, context menus) in Simplified
    // Chinese like the rest of the program, whatever the user's locale.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void keepExactWindowTitles(QGuiApplication& app)
{
    // Other platforms (the offscreen one included) may offer the X11 interface without a
    // connection of their own.
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && x11 && x11->connection()) {
        app.installEventFilter(new ExactX11WindowTitles(&app, x11->connection()));
    }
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
