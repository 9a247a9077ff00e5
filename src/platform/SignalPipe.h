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
    // True once SIGTERM or SIGINT has arrived, readable at any time on any thread: work that blocks
    // the user-interface thread (a request, a wait) polls it so that the close message is obeyed
    // without waiting for that work to finish.
    static bool terminationRequested();
    // Forgets an earlier close message, for another run in the same process (tests).
    static void clearTermination();
};

} // namespace trel::platform
