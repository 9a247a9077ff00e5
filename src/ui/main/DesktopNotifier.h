#pragma once

#include <QDBusConnection>
#include <QString>

namespace trel::ui {

class ServerDataDialog;

// Desktop notifications over org.freedesktop.Notifications on the session bus. They need no tray.
// A desktop without a notification service shows nothing, and nothing waits for it: each notice is
// sent without waiting for an answer.
class DesktopNotifier
{
public:
    explicit DesktopNotifier(QString appName, QDBusConnection bus = QDBusConnection::sessionBus());

    // Both texts are plain: the body's markup characters reach the service escaped.
    void notify(const QString& summary, const QString& body) const;

private:
    QString m_appName;
    QDBusConnection m_bus;
};

// Sends the result line of every backup or restore `dialog` finishes as a notice titled with the
// dialog's caption.
void noticeOfResults(ServerDataDialog& dialog, const DesktopNotifier& notifier);

} // namespace trel::ui
