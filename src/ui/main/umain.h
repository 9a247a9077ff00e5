#pragma once

#include "core/AppPaths.h"

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QToolButton;

namespace trel::server {
class ServerLauncher;
class ProcessApi;
class FirstStartApi;
struct ServerEvent;
} // namespace trel::server

namespace trel::ui {

class TFrmMain;
class TrayIcon;

// What the main window is built with: the places, the platform seams and how each dialog opens.
struct MainWindowDeps
{
    AppPaths paths;
    server::ProcessApi* processes = nullptr;
    server::FirstStartApi* firstStart = nullptr;
    std::function<void(const std::string& url)> openBrowser;
    std::function<bool()> trayAvailable; // empty: ask the desktop, and watch it until a tray appears
    // What happens to the server (for the server log and the desktop notices).
    std::function<void(const server::ServerEvent&)> serverEvent;
    // Each call creates a new dialog owned by the main window and shows it modally.
    std::function<void(TFrmMain&)> openSetUp;
    std::function<void(TFrmMain&)> openDbSetting;
    std::function<void(TFrmMain&)> openDataBack;
    std::function<void(TFrmMain&)> openDataRecovery;
    std::function<void(TFrmMain&)> openAutoBackup;
    std::function<void(TFrmMain&)> openAbout;
};

// The manager's one main window. It owns the managed server's state through
// its launcher and runs the start sequence in FormCreate.
class TFrmMain final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFrmMain)
public:
    explicit TFrmMain(MainWindowDeps deps);
    ~TFrmMain() override;

    // The start sequence; an error inside it is shown in a plain message box and ends it there.
    void FormCreate();

    void ServerStartExecute();
    void ServerEndExecute();
    void StopServer();

    // The close message (SIGTERM, SIGINT): a real exit from whatever state the manager is in.
    // Open dialogs and message boxes are closed, the server is stopped and nothing starts it
    // again; exitConfirmed() follows once it has ended (bounded).
    void requestExit();
    // The exit was confirmed: the caller must not enter (or stay in) the event loop.
    bool exitDone() const { return m_exitDone; }
    // A child process ended (SIGCHLD).
    void childEnded();

    void ShowServerStatus();
    // Section Ini: caption and tray hint, side picture, icons, and which tray items are shown.
    void GetIniInfor();
    void GetBaseInfor();
    void ChkAutoRunClick();
    void ChkAutoStartClick();
    void btnexitClick();
    void RztrayserverLButtonUp();
    void RestoreApp();
    void MinimizeApp();
    void openPage(const std::string& path);

    server::ServerLauncher& launcher() { return *m_launcher; }
    TrayIcon& tray() { return *m_tray; }
    const MainWindowDeps& deps() const { return m_deps; }
    bool trayAvailable() const;

    // While on, minimizing the window hides it into the tray (a left click on the icon toggles it).
    bool hidesOnMinimize() const { return HideOnMinimize; }

signals:
    // The window closed for real: the event loop should end.
    void exitConfirmed();
    // A tick of the watchdog (every 10 s while it looks after a server), before it looks.
    void watchdogTicked();
    // The watchdog stopped looking: the server was stopped or held, or the manager is ending.
    void watchdogStopped();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildControls();
    void connectTray();
    // A handler that opens the dialog `opener` names, guarded like every handler.
    std::function<void()> dialogOpener(std::function<void(TFrmMain&)> MainWindowDeps::*opener);
    void SetAutoRun(bool value);
    void SetAutoStart(bool value);

    // Syncs the two start-up check boxes with FAutoRun / FAutoStart. A box set to a state it does
    // not show counts as a click on it, so its handler runs: it writes the settings file and,
    // for "开机自启动", the autostart entry.
    void syncCheckBoxesAndRunTheirHandlers();

    bool FIsClose = false;
    bool FAutoRun = true;
    bool FAutoStart = false;
    bool HideOnMinimize = false;

    // The controls keep the names the rest of the project knows them by; each also carries it
    // as its object name.
    QLabel* ImageRight = nullptr;
    QWidget* Panel1 = nullptr;
    QToolButton* RzBitBtnStart = nullptr;
    QToolButton* RzBitBtnStop = nullptr;
    QCheckBox* ChkAutoRun = nullptr;
    QCheckBox* ChkAutoStart = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label1 = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* StatusPanel0 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QAction* ServerStart = nullptr;
    QAction* ServerEnd = nullptr;
    QTimer* Timisrun = nullptr;

    MainWindowDeps m_deps;
    std::unique_ptr<server::ServerLauncher> m_launcher;
    TrayIcon* m_tray = nullptr;
    bool m_exitDone = false;
};

} // namespace trel::ui
