#pragma once

#include <chrono>

namespace trel {

// The main window's two server operations, as the dialogs that stop the server before their work
// and start it afterwards see them. Implemented by server::ServerLauncher, which the main window
// owns.
class ServerControl
{
public:
    virtual ~ServerControl() = default;
    virtual void ServerStartExecute() = 0;
    virtual void ServerEndExecute() = 0;
    // Waits, at most `limit`, until the server process stopped last has really ended (its files
    // are then free). True when no such process is left.
    virtual bool waitForServerGone(std::chrono::milliseconds limit) = 0;
    // True while any process with the server's name runs on the machine, whoever started it (the
    // watchdog's own test): a server left by a crashed manager or started by hand counts too.
    virtual bool anyServerProcess() = 0;
    // While held, nothing starts the server (the start action, the watchdog): a backup or a
    // restore is working on its files and starts it again itself when done.
    virtual void holdStopped(bool held) = 0;
};

} // namespace trel
