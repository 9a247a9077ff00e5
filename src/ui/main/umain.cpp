/*
 * Implements the fixed-size main window: side picture, run and stop buttons, two option
 * checkboxes, page links and a status bar. It owns the ServerLauncher and gives it hooks back into
 * the window: watchdog timer control, status refresh, browser, message boxes, busy cursor and
 * queued posts. FormCreate() is the start sequence: it reads the ini, applies the caption and
 * images, may start the server, refreshes the status and then always shows the tray icon. Closing
 * is split by FIsClose: an ordinary close minimizes, or hides when a tray is available. A
 * confirmed exit (btnexitClick or requestExit) stops the server, waits for it to end and marks
 * m_exitDone so the destructor skips that work. User-triggered handlers run inside runGuarded.
 */
#include "ui/main/umain.h"

#include "core/LogonAutorun.h"
#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "server/FirstStart.h"
#include "server/ServerLauncher.h"
#include "ui/common/Images.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"
#include "ui/main/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

namespace trel::ui {
namespace {

// The side picture and the panel both get ClientHeight - StatusBarHeight = 253 - 22 = 231 pixels
// of height; the panel starts at x = 96 and is 294 - 96 = 198 wide.
constexpr int ClientWidth = 294;
constexpr int ClientHeight = 253;
constexpr int SidePictureWidth = 96;
constexpr int StatusBarHeight = 22;
// Bound on how long exit and destruction wait for the server to end.
constexpr std::chrono::milliseconds ExitWait {6000};

// One icon carries separate pixmaps for the enabled and the disabled state, so the buttons and
// tray items show which action is currently allowed.
QIcon actionIcon(int normal, int disabled)
{
    QIcon icon;
    icon.addPixmap(images::mainImage(normal), QIcon::Normal);
    icon.addPixmap(images::mainImage(disabled), QIcon::Disabled);
    return icon;
}

QLabel* linkLabel(const QString& caption, QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // The caption is HTML-escaped so it is shown literally; only linkActivated is connected, so
    // the href value is never opened.
    label->setText(
        QStringLiteral("<a href=\"#\" style=\"color: rgb(36, 118, 201); text-decoration: underline;\">%1</a>")
            .arg(caption.toHtmlEscaped()));
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    label->setCursor(Qt::PointingHandCursor);
    return label;
}

// "<manager folder><value>" when the value names an existing file.
QString configuredFile(const AppPaths& paths, const std::string& value)
{
    // An empty value, or a path that is not an existing file, gives an empty string, and the
    // caller then keeps its default image.
    if (value.empty()) {
        return {};
    }
    // Plain string concatenation with no separator added, so the folder string must already end
    // with one.
    const QString file = QString::fromStdString(paths.managerFolder + value);
    return QFileInfo(file).isFile() ? file : QString();
}

} // namespace

// The window flags include no maximize button.
TFrmMain::TFrmMain(MainWindowDeps deps)
    : QMainWindow(nullptr,
                  Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                      | Qt::WindowCloseButtonHint)
    , m_deps(std::move(deps))
{
    setObjectName(QStringLiteral("TFrmMain"));
    setWindowTitle(QStringLiteral("岚拓网格服务器"));
    setWindowIcon(images::applicationIcon());
    // Controls are built first, because the tray takes the ServerStart and ServerEnd actions
    // created there.
    buildControls();

    Timisrun = new QTimer(this);
    Timisrun->setObjectName(QStringLiteral("Timisrun"));
    Timisrun->setInterval(10000);
    // Each 10-second tick first tells listeners (the server answer check) and then runs the
    // launcher's own watchdog step.
    connect(Timisrun, &QTimer::timeout, this, [this] {
        emit watchdogTicked();
        runGuarded([this] { m_launcher->TimisrunTimer(); });
    });

    server::LauncherHooks hooks;
    hooks.setWatchdogEnabled = [this](bool on) {
        // Turning the watchdog off also announces that fact, so listeners can drop their check
        // state; turning it on restarts the timer only when it is not already running.
        if (!on) {
            Timisrun->stop();
            emit watchdogStopped();
        } else if (!Timisrun->isActive()) {
            Timisrun->start();
        }
    };
    hooks.showServerStatus = [this] { ShowServerStatus(); };
    hooks.openBrowser = [this](const std::string& url) {
        if (m_deps.openBrowser) {
            m_deps.openBrowser(url);
        }
    };
    hooks.showMessage = [](const std::string& text) { MessageBoxes::information(QString::fromStdString(text)); };
    // Override cursors stack, so every setBusy(true) needs a matching setBusy(false).
    hooks.setBusy = [](bool busy) {
        if (busy) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
        } else {
            QApplication::restoreOverrideCursor();
        }
    };
    // The first start's result comes back here from its thread; a window already gone drops it.
    hooks.post = [this](std::function<void()> call) {
        // The window is the context object, so the call runs queued on the user-interface thread.
        QMetaObject::invokeMethod(
            this, [call = std::move(call)] { runGuarded(call); }, Qt::QueuedConnection);
    };
    hooks.serverEvent = m_deps.serverEvent;
    m_launcher = std::make_unique<server::ServerLauncher>(m_deps.paths, *m_deps.processes, *m_deps.firstStart, hooks);

    // The tray is a child of the window; injecting trayAvailable here also turns off desktop
    // watching.
    m_tray = new TrayIcon(ServerStart, ServerEnd, this, m_deps.trayAvailable);
    m_tray->setHint(windowTitle());
    connectTray();
}

std::function<void()> TFrmMain::dialogOpener(std::function<void(TFrmMain&)> MainWindowDeps::*opener)
{
    // The opener is read from the deps at click time, so an unset opener makes the click do
    // nothing.
    return [this, opener] {
        runGuarded([this, opener] {
            if (const auto& open = m_deps.*opener) {
                open(*this);
            }
        });
    };
}

void TFrmMain::connectTray()
{
    connect(m_tray, &TrayIcon::setUpRequested, this, dialogOpener(&MainWindowDeps::openSetUp));
    connect(m_tray, &TrayIcon::dbSettingRequested, this, dialogOpener(&MainWindowDeps::openDbSetting));
    connect(m_tray, &TrayIcon::dataBackRequested, this, dialogOpener(&MainWindowDeps::openDataBack));
    connect(m_tray, &TrayIcon::dataRecoveryRequested, this, dialogOpener(&MainWindowDeps::openDataRecovery));
    connect(m_tray, &TrayIcon::autoBackupRequested, this, dialogOpener(&MainWindowDeps::openAutoBackup));
    connect(m_tray, &TrayIcon::aboutRequested, this, dialogOpener(&MainWindowDeps::openAbout));
    connect(m_tray, &TrayIcon::pageRequested, this, [this](const QString& path) { openPage(path.toStdString()); });
    connect(m_tray, &TrayIcon::exitRequested, this, [this] { runGuarded([this] { btnexitClick(); }); });
    // A single left click restores the window and arms HideOnMinimize; the second release of a
    // double click then restores, minimizes and hides it again (see RztrayserverLButtonUp).
    connect(m_tray, &TrayIcon::leftButtonUp, this, [this] {
        RestoreApp();
        RztrayserverLButtonUp();
    });
}

TFrmMain::~TFrmMain()
{
    // Whatever way the manager leaves, no server it launched outlives it.
    if (!m_exitDone) {
        m_launcher->shutdown();
        m_launcher->waitForServerGone(ExitWait);
    }
}

void TFrmMain::buildControls()
{
    setFixedSize(ClientWidth, ClientHeight);
    auto* central = new QWidget(this);
    setCentralWidget(central);

    ImageRight = new QLabel(central);
    ImageRight->setObjectName(QStringLiteral("ImageRight"));
    ImageRight->setScaledContents(true);
    ImageRight->setGeometry(0, 0, SidePictureWidth, ClientHeight - StatusBarHeight);
    ImageRight->setPixmap(images::sidePicture(ImageRight->size()));

    Panel1 = new QWidget(central);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(SidePictureWidth, 0, ClientWidth - SidePictureWidth, ClientHeight - StatusBarHeight);

    ServerStart = new QAction(actionIcon(0, 1), QStringLiteral("运行"), this);
    ServerStart->setObjectName(QStringLiteral("ServerStart"));
    connect(ServerStart, &QAction::triggered, this, [this] { runGuarded([this] { ServerStartExecute(); }); });
    ServerEnd = new QAction(actionIcon(2, 3), QStringLiteral("停止"), this);
    ServerEnd->setObjectName(QStringLiteral("ServerEnd"));
    connect(ServerEnd, &QAction::triggered, this, [this] { runGuarded([this] { ServerEndExecute(); }); });

    auto makeButton = [this](QAction* action, const char* name, int x) {
        auto* button = new QToolButton(Panel1);
        button->setObjectName(QString::fromLatin1(name));
        button->setDefaultAction(action);
        button->setIconSize(QSize(24, 24));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // Buttons are 80 wide at x = 12 and x = 104, leaving a 12-pixel gap.
        button->setGeometry(x, 18, 80, 36);
        return button;
    };
    RzBitBtnStart = makeButton(ServerStart, "RzBitBtnStart", 12);
    RzBitBtnStop = makeButton(ServerEnd, "RzBitBtnStop", 104);

    ChkAutoRun = new QCheckBox(QStringLiteral("启动时直接运行服务"), Panel1);
    ChkAutoRun->setObjectName(QStringLiteral("ChkAutoRun"));
    ChkAutoRun->setGeometry(12, 72, 180, 24);
    // The initial checked states equal the ini defaults (autorun true, autostart false), so with
    // an ini that uses the defaults the first sync writes nothing.
    ChkAutoRun->setChecked(true);
    connect(ChkAutoRun, &QCheckBox::clicked, this, [this] { runGuarded([this] { ChkAutoRunClick(); }); });

    ChkAutoStart = new QCheckBox(QStringLiteral("开机自启动"), Panel1);
    ChkAutoStart->setObjectName(QStringLiteral("ChkAutoStart"));
    ChkAutoStart->setGeometry(12, 100, 180, 24);
    ChkAutoStart->setChecked(false);
    connect(ChkAutoStart, &QCheckBox::clicked, this, [this] { runGuarded([this] { ChkAutoStartClick(); }); });

    Label3 = linkLabel(QStringLiteral("打开即时通讯"), Panel1, "Label3");
    Label3->setGeometry(14, 146, 90, 22);
    connect(Label3, &QLabel::linkActivated, this, [this] { openPage("/#/pc/message"); });
    Label4 = linkLabel(QStringLiteral("基础设置"), Panel1, "Label4");
    Label4->setGeometry(118, 146, 70, 22);
    connect(Label4, &QLabel::linkActivated, this, dialogOpener(&MainWindowDeps::openSetUp));
    Label1 = linkLabel(QStringLiteral("打开管理后台"), Panel1, "Label1");
    Label1->setGeometry(14, 176, 90, 22);
    connect(Label1, &QLabel::linkActivated, this, [this] { openPage("/admin.html"); });

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    StatusPanel0 = new QLabel(QStringLiteral("状态"), StatusBar);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setMinimumWidth(40);
    StatusPanel1 = new QLabel(StatusBar);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusBar->addWidget(StatusPanel0);
    StatusBar->addWidget(StatusPanel1, 1);
    setStatusBar(StatusBar);
}

bool TFrmMain::trayAvailable() const
{
    return m_tray->available();
}

void TFrmMain::FormCreate()
{
    // Any exception skips the remaining steps (a bad image file also skips the automatic start)
    // and is shown as a message; the tray icon is shown afterwards either way.
    try {
        FIsClose = false;
        GetIniInfor();
        GetBaseInfor();
        m_launcher->GetServerInfor();
        server::PrepareServerFiles(m_deps.paths);
        if (FAutoRun) {
            ServerStartExecute();
        }
        ShowServerStatus();
    } catch (const std::exception& e) {
        MessageBoxes::information(QString::fromUtf8(e.what()));
    }
    m_tray->show();
}

void TFrmMain::GetIniInfor()
{
    TSetupIni ini(m_deps.paths.iniFileName());
    const QString caption = QString::fromStdString(ini.ReadString(ini::Ini, ini::MainCaption, "岚拓网格服务器"));
    setWindowTitle(caption);
    m_tray->setHint(caption);

    const QString sidePicture = configuredFile(m_deps.paths, ini.ReadString(ini::Ini, ini::MainLeft, ""));
    if (!sidePicture.isEmpty()) {
        QPixmap picture(sidePicture);
        // A file that exists but cannot be loaded as an image is reported, not ignored.
        if (picture.isNull()) {
            throw Error("无法读取图片文件：" + sidePicture.toStdString());
        }
        ImageRight->setPixmap(picture);
    }

    const QString trayIcon = configuredFile(m_deps.paths, ini.ReadString(ini::Ini, ini::Maintray, ""));
    if (!trayIcon.isEmpty()) {
        QPixmap picture(trayIcon);
        if (picture.isNull()) {
            throw Error("无法读取图标文件：" + trayIcon.toStdString());
        }
        const QIcon icon(trayIcon);
        m_tray->setIcon(icon);
        setWindowIcon(icon);
    }

    // The About item is shown unless the key is set to something other than 1; the data items are
    // shown only when their key is exactly 1.
    m_tray->setAboutVisible(ini.ReadInteger(ini::Ini, ini::ShowAbout, 1) == 1);
    m_tray->setDataMenuVisible(ini.ReadInteger(ini::Ini, ini::ShowDataMenu, 0) == 1);
}

void TFrmMain::GetBaseInfor()
{
    TSetupIni ini(m_deps.paths.iniFileName());
    FAutoRun = ini.ReadBool(ini::BaseSetup, ini::autorun, true);
    FAutoStart = ini.ReadBool(ini::BaseSetup, ini::autostart, false);
}

void TFrmMain::ShowServerStatus()
{
    StatusPanel0->setText(QStringLiteral("状态"));
    const bool running = m_launcher->TrelServerStatus() != 0;
    // While the first start is under way the server is launched but not yet marked running: it
    // can be stopped, and a second start waits for the first to end.
    const bool starting = m_launcher->firstStartPending();
    // Running or starting disables Run and enables Stop; only when neither is true is Run enabled
    // and Stop disabled.
    ServerStart->setEnabled(!running && !starting);
    ServerEnd->setEnabled(running || starting);
    StatusPanel1->setText(running ? QStringLiteral("服务器已运行") : QStringLiteral("服务器已停止"));
    syncCheckBoxesAndRunTheirHandlers();
}

void TFrmMain::syncCheckBoxesAndRunTheirHandlers()
{
    // setChecked does not emit clicked, so the handler is called directly when the box and the
    // field disagree; when they already match nothing is written.
    if (ChkAutoRun->isChecked() != FAutoRun) {
        ChkAutoRun->setChecked(FAutoRun);
        ChkAutoRunClick(); // writes autorun
    }
    if (ChkAutoStart->isChecked() != FAutoStart) {
        ChkAutoStart->setChecked(FAutoStart);
        ChkAutoStartClick(); // writes autostart and adds or removes the autostart entry
    }
}

void TFrmMain::ChkAutoRunClick()
{
    // The field follows the box and is then written to the ini, so a later sync sees no
    // difference.
    FAutoRun = ChkAutoRun->isChecked();
    SetAutoRun(FAutoRun);
}

void TFrmMain::ChkAutoStartClick()
{
    FAutoStart = ChkAutoStart->isChecked();
    SetAutoStart(FAutoStart);
    SetRegAutoStart(FAutoStart, m_deps.paths);
}

void TFrmMain::SetAutoRun(bool value)
{
    TSetupIni(m_deps.paths.iniFileName()).WriteBool(ini::BaseSetup, ini::autorun, value);
}

void TFrmMain::SetAutoStart(bool value)
{
    TSetupIni(m_deps.paths.iniFileName()).WriteBool(ini::BaseSetup, ini::autostart, value);
}

void TFrmMain::ServerStartExecute()
{
    m_launcher->ServerStartExecute();
}

void TFrmMain::ServerEndExecute()
{
    m_launcher->ServerEndExecute();
}

void TFrmMain::StopServer()
{
    m_launcher->StopServer();
}

void TFrmMain::childEnded()
{
    m_launcher->reapEndedChildren();
}

void TFrmMain::openPage(const std::string& path)
{
    const auto& info = m_launcher->info();
    if (m_deps.openBrowser) {
        m_deps.openBrowser("http://" + info.serverip + ":" + std::to_string(info.webport) + path);
    }
}

void TFrmMain::btnexitClick()
{
    // The flag must be set before close(), or closeEvent would take the minimize branch.
    FIsClose = true;
    close();
}

void TFrmMain::requestExit()
{
    // Once the exit has finished, further requests are ignored.
    if (m_exitDone) {
        return;
    }
    // Nothing may start the server from here on, also not a step that resumes once the dialog
    // it waits in is closed below.
    m_launcher->shutdown();
    // Every open dialog and message box ends (a running backup is abandoned by its dialog);
    // their nested event loops return once the application quits.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
            // Rejecting ends each dialog's nested loop, so control can go back to the code that
            // opened it.
            dialog->reject();
        }
    }
    btnexitClick(); // then the close message ends the manager exactly as "退出" does
}

void TFrmMain::closeEvent(QCloseEvent* event)
{
    if (FIsClose) {
        m_launcher->shutdown();
        // The server gets its chance to close its files before the manager is gone.
        m_launcher->waitForServerGone(ExitWait);
        // Children that ended during the wait are collected before the window goes.
        m_launcher->reapEndedChildren(); // its end goes to the log
        event->accept();
        // The icon is hidden so it does not linger after the window has closed.
        m_tray->hideIcon();
        // Set before exitConfirmed is emitted, so listeners already see the exit as done.
        m_exitDone = true;
        emit exitConfirmed();
        return;
    }
    // An ordinary close keeps the window alive.
    event->ignore();
    if (!trayAvailable()) {
        // Without a notification area a hidden window could not be got back.
        showMinimized();
        return;
    }
    // The flag is raised only for this call, so the changeEvent caused by showMinimized also hides
    // the window; it is reset afterwards so a later minimize from the title bar does not hide it.
    HideOnMinimize = true;
    MinimizeApp();
    HideOnMinimize = false;
}

void TFrmMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && HideOnMinimize && trayAvailable()) {
        // The hide is deferred to the next turn of the event loop, after the state change has been
        // fully processed.
        QTimer::singleShot(0, this, [this] { hide(); });
    }
}

void TFrmMain::MinimizeApp()
{
    showMinimized();
    if (HideOnMinimize && trayAvailable()) {
        hide();
    }
}

void TFrmMain::RestoreApp()
{
    // A click while the context menu is open leaves the window as it is.
    if (m_tray->menuOpen()) {
        return;
    }
    showNormal();
    raise();
    activateWindow();
}

void TFrmMain::RztrayserverLButtonUp()
{
    // Toggles on each call: false becomes true with no further effect, while true minimizes (and
    // hides when a tray is available) and then resets to false.
    if (HideOnMinimize) {
        MinimizeApp();
        HideOnMinimize = false;
    } else {
        HideOnMinimize = true;
    }
}

} // namespace trel::ui
