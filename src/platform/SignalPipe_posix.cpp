/*
 * A handler turns each SIGTERM or SIGINT into a set flag plus a 'T' byte, and each SIGCHLD into a
 * 'C' byte, on a non-blocking pipe whose read end install() returns for the event loop to watch.
 * drain() folds whatever bytes have arrived into one Pending.
 */
#include "platform/SignalPipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace trel::platform {
namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_terminationRequested = 0;

void onSignal(int signalNumber)
{
    // The write below may change errno, so it is put back for the code the signal interrupted.
    const int savedErrno = errno;
    const char code = signalNumber == SIGCHLD ? 'C' : 'T';
    if (code == 'T') {
        g_terminationRequested = 1;
    }
    // The pipe is non-blocking, so a full pipe drops the byte instead of stalling the handler; a
    // termination is still kept in the flag.
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &code, 1);
    errno = savedErrno;
}

} // namespace

int SignalPipe::install()
{
    // Repeat calls keep the first pipe and handlers and return the same descriptor.
    if (g_pipe[0] >= 0) {
        return g_pipe[0];
    }
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // SA_NOCLDSTOP: only a child that ends raises SIGCHLD, not one that stops or continues.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
    return g_pipe[0];
}

SignalPipe::Pending SignalPipe::drain()
{
    Pending pending;
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(g_pipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            (buffer[i] == 'C' ? pending.child : pending.terminate) = true;
        }
    }
    return pending;
}

void SignalPipe::clearTermination()
{
    drain();
    g_terminationRequested = 0;
}

bool SignalPipe::terminationRequested()
{
    return g_terminationRequested != 0;
}

} // namespace trel::platform
