// A stand-in for the desktop's services on a private session bus, for the tests of the tray and
// the notices: org.freedesktop.Notifications, and org.kde.StatusNotifierWatcher taken only after a
// delay (a tray that comes up after the manager). Every call is appended to a record file, one
// line each: "notify<TAB>app<TAB>summary<TAB>body" and "register<TAB>service<TAB>pid of the caller".
//
// usage: fake_desktop RECORD_FILE WATCHER_DELAY_MS   (a negative delay: no watcher)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

namespace {

QString g_record;

void record(const QStringList& fields)
{
    QFile file(g_record);
    if (file.open(QIODevice::Append)) {
        file.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n');
    }
}

class Notifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    uint Notify(const QString& app,
                uint,
                const QString&,
                const QString& summary,
                const QString& body,
                const QStringList&,
                const QVariantMap&,
                int)
    {
        record({QStringLiteral("notify"), app, summary, body});
        return ++m_id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        protocolVersion = QStringLiteral("1.2"); // the notification protocol version served
        return QStringLiteral("fake");
    }

private:
    uint m_id = 0;
};

class Watcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }
public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        // Qt registers with its well-known name; others with a path, meaning the caller's name.
        const QString item = service.startsWith(QLatin1Char('/')) ? message.service() + service : service;
        m_items << item;
        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(message.service()).value();
        record({QStringLiteral("register"), item, QString::number(pid)});
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) { }
signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_desktop RECORD_FILE WATCHER_DELAY_MS\n");
        return 2;
    }
    g_record = QString::fromLocal8Bit(argv[1]);
    const int delay = QString::fromLocal8Bit(argv[2]).toInt();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_desktop: no session bus\n");
        return 1;
    }
    Notifications notifications;
    bus.registerObject(
        QStringLiteral("/org/freedesktop/Notifications"), &notifications, QDBusConnection::ExportAllSlots);
    if (!bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "fake_desktop: cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    Watcher watcher;
    if (delay >= 0) {
        QTimer::singleShot(delay, &app, [&] {
            bus.registerObject(QStringLiteral("/StatusNotifierWatcher"),
                               &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                   | QDBusConnection::ExportAllProperties);
            bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            record({QStringLiteral("watcher")});
        });
    }
    record({QStringLiteral("ready")});
    return app.exec();
}

#include "fake_desktop.moc"
