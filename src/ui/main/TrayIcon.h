#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace trel::ui {

// The tray icon and its menu. It reaches nothing of the window: every item is a signal, except
// "运行" and "停止", which are the window's own two actions placed in the menu.
//
// The icon is only made once a notification area is there. Qt decides once, when the first
// QSystemTrayIcon is made, whether the desktop's tray service is present, and never looks again;
// an icon made before the service appears (the usual race at login) would never be seen. So the
// session bus is asked instead, and watched for org.kde.StatusNotifierWatcher until it appears;
// on X11 an XEmbed tray is looked for as well.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    // `trayAvailable`, when given, replaces the look at the desktop (tests).
    TrayIcon(QAction* start, QAction* stop, QWidget* menuParent, std::function<bool()> trayAvailable = {});
    ~TrayIcon() override;

    void setIcon(const QIcon& icon);
    void setHint(const QString& hint);
    QIcon icon() const { return m_image; }
    QString hint() const { return m_hint; }
    bool menuOpen() const;
    // Shows the icon now when a notification area is there, otherwise as soon as one appears.
    void show();
    void hideIcon();
    // The icon sits in a notification area, so a hidden window can be got back through it.
    bool available() const;

    QMenu* PopupMenuMain = nullptr;
    QAction* btnstart = nullptr;
    QAction* btnstop = nullptr;
    QAction* btnsystemsetup = nullptr;
    QAction* btndatabasesetup = nullptr;
    QAction* N2 = nullptr;
    QAction* btnDataBack = nullptr;
    QAction* btnDataRecovery = nullptr;
    QAction* btnAutoBackup = nullptr;
    QAction* N6 = nullptr;
    QAction* N3 = nullptr;
    QAction* btnclient = nullptr;
    QAction* btnmanage = nullptr;
    QAction* N1 = nullptr;
    QAction* btnabout = nullptr;
    QAction* btnexit = nullptr;

signals:
    void leftButtonUp(); // a left click; a double click gives two
    void setUpRequested();
    void dbSettingRequested();
    void dataBackRequested();
    void dataRecoveryRequested();
    void autoBackupRequested();
    void aboutRequested();
    void pageRequested(const QString& path);
    void exitRequested();
    void appeared(); // the icon was made and shown in a notification area

private slots:
    void statusNotifierHostRegistered();

private:
    bool desktopTrayPresent() const;
    void watchDesktop();
    void createIcon();

    std::function<bool()> m_trayAvailable;
    QIcon m_image;
    QString m_hint;
    bool m_wanted = false;
    QSystemTrayIcon* m_icon = nullptr;
    QObject* m_busWatcher = nullptr;
    QTimer* m_x11Poll = nullptr;
};

} // namespace trel::ui
