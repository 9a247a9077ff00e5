#pragma once

namespace trel::platform {

// Turns SIGTERM, SIGINT and SIGCHLD into bytes on a pipe, so the event loop can handle them on
// the user-interface thread. install() returns the descriptor to watch (-1 on failure).
class SignalPipe
{
public:
    struct Pending
    {
        bool terminate = false; // SIGTERM or SIGINT
        bool child = false; // SIGCHLD
    };

    static int install();
    // Drains the pipe and reports what arrived.
    static Pending drain();
};

} // namespace trel::platform
