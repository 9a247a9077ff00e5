#pragma once

#include "core/AppPaths.h"

#include <memory>

namespace trel::platform {
class ServerLog;
}

namespace trel::server {
class SystemProcesses;
class SystemFirstStart;
} // namespace trel::server

namespace trel::ui {

class TFrmMain;
class DesktopNotifier;
class Unattended;

// The manager as a whole: the real process table and first start, the server log, the desktop
// notices, the main window with every dialog it opens, and the close message (SIGTERM, SIGINT) and SIGCHLD delivered to
// the window on the user-interface thread. Needs a QApplication.
class Manager
{
public:
    explicit Manager(const AppPaths& paths);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The start sequence, then the event loop (minimized) until the window is closed for real.
    // A close message that arrives during the start sequence (while a message box is open, or
    // while the first start waits) ends the manager without entering the loop. Returns 0.
    int run();

    TFrmMain& window() { return *m_window; }

private:
    // Declared first so that it outlives every server the others may still stop.
    std::unique_ptr<platform::ServerLog> m_log;
    std::unique_ptr<server::SystemProcesses> m_processes;
    std::unique_ptr<server::SystemFirstStart> m_firstStart;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<TFrmMain> m_window;
    // Goes before the window whose launcher it uses.
    std::unique_ptr<Unattended> m_unattended;
};

} // namespace trel::ui
