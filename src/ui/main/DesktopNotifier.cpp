#include "ui/main/DesktopNotifier.h"

#include "ui/backup/ServerDataDialog.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace trel::ui {

namespace {

constexpr int serverDefaultExpiry = -1;

// The notification service reads the body as markup: every text in it (process names, paths,
// messages) is plain, so its markup characters are written as entities. The summary is plain
// text to the service and goes as it is.
QString plainBody(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') {
            escaped += QStringLiteral("&amp;");
        } else if (c == u'<') {
            escaped += QStringLiteral("&lt;");
        } else if (c == u'>') {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

DesktopNotifier::DesktopNotifier(QString appName, QDBusConnection bus)
    : m_appName(std::move(appName))
    , m_bus(std::move(bus))
{
}

void DesktopNotifier::notify(const QString& summary, const QString& body) const
{
    if (!m_bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    call << m_appName << 0u << QStringLiteral("trelgridmanage") << summary << plainBody(body) << QStringList()
         << QVariantMap() << serverDefaultExpiry;
    m_bus.send(call);
}

void noticeOfResults(ServerDataDialog& dialog, const DesktopNotifier& notifier)
{
    QObject::connect(&dialog, &ServerDataDialog::resultReady, &dialog, [&dialog, &notifier](const QString& result) {
        notifier.notify(dialog.windowTitle(), result);
    });
}

} // namespace trel::ui
