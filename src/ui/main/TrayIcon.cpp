/*
 * Builds the tray icon and its context menu, and creates the QSystemTrayIcon only once a desktop
 * notification area is detected. Detection asks the session bus whether the StatusNotifier watcher
 * is registered and reports a registered host; on X11 it also checks whether an XEmbed tray owns
 * the screen-0 tray selection. When neither is found, show() starts watching: a bus service
 * watcher, a bus signal and, on X11, a 2-second poll all lead to statusNotifierHostRegistered().
 * That slot builds the icon only once, and only if show() was called since the last hideIcon().
 * Menu items create no windows themselves; each one only emits a signal for the window to handle.
 */
#include "ui/main/TrayIcon.h"

#include "ui/common/Images.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace trel::ui {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
// Upper bound on the blocking property read, so the user-interface thread waits at most 2 seconds
// when the watcher does not reply.
constexpr int busCallLimitMs = 2000;
// XEmbed has no signal here for a tray that appears later, so its selection owner is polled at
// this interval.
constexpr int x11PollMs = 2000;

// The tray service of the session bus is there and a tray (its host) shows what registers.
bool statusNotifierHostPresent()
{
    // The name check runs first because it is cheap; the blocking Get is sent only when the
    // watcher name is already on the bus.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcherService)) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get takes the interface name and then the property name; the watcher's interface
    // has the same name as its service.
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, busCallLimitMs);
    // An error reply or a timed-out call is not a ReplyMessage, so it counts as no host; the
    // property arrives wrapped in a QDBusVariant and must be unwrapped.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

// An XEmbed notification area owns the tray selection of the X11 screen.
bool xembedTrayPresent()
{
    // The native interface is null on any platform other than X11, which makes this return false.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return false;
    }
    static const char selection[] = "_NET_SYSTEM_TRAY_S0";
    // only_if_exists is 1, so no atom is created: if no client ever interned the name, the reply
    // holds XCB_ATOM_NONE and no tray can own it.
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(selection), selection), nullptr);
    if (!atom) {
        return false;
    }
    const xcb_atom_t name = atom->atom;
    // xcb replies are allocated with malloc and must be released with free, so the atom is copied
    // out first.
    std::free(atom);
    if (name == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, name), nullptr);
    // A null reply (request error) counts the same as a selection with no owner.
    const bool present = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
}

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace

// The object and the menu are both children of menuParent and are destroyed with it; start and
// stop are the caller's actions, placed in the menu without taking ownership.
TrayIcon::TrayIcon(QAction* start, QAction* stop, QWidget* menuParent, std::function<bool()> trayAvailable)
    : QObject(menuParent)
    , m_trayAvailable(std::move(trayAvailable))
    , m_image(images::applicationIcon())
{
    PopupMenuMain = new QMenu(menuParent);
    PopupMenuMain->setObjectName(QStringLiteral("PopupMenuMain"));
    // Every item gets an object name, so it can be found by name later.
    auto item = [this](const QString& caption, const char* name) {
        QAction* action = PopupMenuMain->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    auto separator = [this](const char* name) {
        QAction* action = PopupMenuMain->addSeparator();
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    PopupMenuMain->addAction(start);
    btnstart = start;
    PopupMenuMain->addAction(stop);
    btnstop = stop;
    btnsystemsetup = item(QStringLiteral("基础设置"), "btnsystemsetup");
    btndatabasesetup = item(QStringLiteral("数据库设置"), "btndatabasesetup");
    N2 = separator("N2");
    btnDataBack = item(QStringLiteral("数据备份"), "btnDataBack");
    btnDataRecovery = item(QStringLiteral("数据恢复"), "btnDataRecovery");
    // The backup, restore and automatic-backup items start hidden.
    btnDataBack->setVisible(false);
    btnDataRecovery->setVisible(false);
    btnAutoBackup = item(QStringLiteral("自动备份…"), "btnAutoBackup");
    btnAutoBackup->setVisible(false);
    N6 = separator("N6");
    N3 = item(QStringLiteral("打开微站门户"), "N3");
    btnclient = item(QStringLiteral("打开即时通讯"), "btnclient");
    btnmanage = item(QStringLiteral("打开管理后台"), "btnmanage");
    N1 = separator("N1");
    btnabout = item(QStringLiteral("关于"), "btnabout");
    btnexit = item(QStringLiteral("退出"), "btnexit");

    connect(btnsystemsetup, &QAction::triggered, this, &TrayIcon::setUpRequested);
    connect(btndatabasesetup, &QAction::triggered, this, &TrayIcon::dbSettingRequested);
    connect(btnDataBack, &QAction::triggered, this, &TrayIcon::dataBackRequested);
    connect(btnDataRecovery, &QAction::triggered, this, &TrayIcon::dataRecoveryRequested);
    connect(btnAutoBackup, &QAction::triggered, this, &TrayIcon::autoBackupRequested);
    connect(btnabout, &QAction::triggered, this, &TrayIcon::aboutRequested);
    // The three page paths are relative; the receiver adds the scheme, host and port.
    connect(N3, &QAction::triggered, this, [this] { emit pageRequested(QStringLiteral("/#/index")); });
    connect(btnclient, &QAction::triggered, this, [this] { emit pageRequested(QStringLiteral("/#/pc/message")); });
    connect(btnmanage, &QAction::triggered, this, [this] { emit pageRequested(QStringLiteral("/admin.html")); });
    connect(btnexit, &QAction::triggered, this, &TrayIcon::exitRequested);
}

TrayIcon::~TrayIcon() = default;

// The icon is stored even before the tray icon exists, so createIcon() can use it later; setHint
// works the same way for the tooltip.
void TrayIcon::setIcon(const QIcon& icon)
{
    m_image = icon;
    if (m_icon) {
        m_icon->setIcon(icon);
    }
}

void TrayIcon::setHint(const QString& hint)
{
    m_hint = hint;
    if (m_icon) {
        m_icon->setToolTip(hint);
    }
}

bool TrayIcon::menuOpen() const
{
    return PopupMenuMain->isVisible();
}

// Returns false before createIcon() has run and after hideIcon().
bool TrayIcon::available() const
{
    return m_icon && m_icon->isVisible();
}

bool TrayIcon::desktopTrayPresent() const
{
    // An injected check replaces both desktop probes, including in the later re-checks from
    // statusNotifierHostRegistered().
    if (m_trayAvailable) {
        return m_trayAvailable();
    }
    return statusNotifierHostPresent() || (onX11() && xembedTrayPresent());
}

void TrayIcon::show()
{
    // m_wanted records the request, so a tray that appears after hideIcon() does not bring the
    // icon back.
    m_wanted = true;
    if (m_icon) {
        m_icon->show();
        return;
    }
    if (desktopTrayPresent()) {
        createIcon();
    } else if (!m_trayAvailable) {
        watchDesktop();
    }
}

void TrayIcon::hideIcon()
{
    m_wanted = false;
    if (m_icon) {
        m_icon->hide();
    }
}

void TrayIcon::watchDesktop()
{
    // Repeated show() calls before a tray exists set up the watchers only once.
    if (m_busWatcher || m_x11Poll) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto* watcher = new QDBusServiceWatcher(watcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayIcon::statusNotifierHostRegistered);
        m_busWatcher = watcher;
        // A tray service may come up before the tray that shows its items (the host).
        bus.connect(watcherService,
                    watcherPath,
                    watcherService,
                    QStringLiteral("StatusNotifierHostRegistered"),
                    this,
                    SLOT(statusNotifierHostRegistered()));
    }
    if (onX11()) {
        m_x11Poll = new QTimer(this);
        m_x11Poll->setInterval(x11PollMs);
        connect(m_x11Poll, &QTimer::timeout, this, [this] {
            if (xembedTrayPresent()) {
                statusNotifierHostRegistered();
            }
        });
        m_x11Poll->start();
    }
}

void TrayIcon::statusNotifierHostRegistered()
{
    // All three triggers can fire for the same tray; because m_icon is checked first, only one
    // icon is ever built.
    if (!m_icon && m_wanted && desktopTrayPresent()) {
        createIcon();
    }
}

void TrayIcon::createIcon()
{
    // Once the icon exists, XEmbed polling has no further use.
    if (m_x11Poll) {
        m_x11Poll->stop();
    }
    m_icon = new QSystemTrayIcon(m_image, this);
    m_icon->setObjectName(QStringLiteral("Rztrayserver"));
    m_icon->setToolTip(m_hint);
    // The same menu object is shared, so visibility changes made to its items also show in the
    // icon's menu.
    m_icon->setContextMenu(PopupMenuMain);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double click arrives as a second left-button release.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            emit leftButtonUp();
        }
    });
    m_icon->show();
    emit appeared();
}

} // namespace trel::ui
