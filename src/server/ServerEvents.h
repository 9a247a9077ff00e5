#pragma once

#include "platform/PortHolder.h"
#include "platform/Process.h"

#include <optional>
#include <string>

namespace trel::server {

// What happens to the managed server, as the launcher reports it to the log and the notices.
struct ServerEvent
{
    enum class Kind {
        Launched, // by a start
        Relaunched, // by the watchdog
        LaunchFailed,
        Stopped, // asked to end (SIGTERM to its process group)
        Ended, // reaped
        Killed, // its process group outlived the grace and got SIGKILL
        CrashLoop, // ended within a minute of its launch three times running
    };

    Kind kind = Kind::Launched;
    int pid = 0;
    std::string commandLine; // Launched, Relaunched
    std::string error; // LaunchFailed
    // Ended: how it ended. Relaunched: how the server before it ended (pid 0 when unknown).
    platform::ExitInfo exit;
    bool unexpected = false; // Ended: nobody asked it to end
    // Relaunched: part of a crash loop already reported, so no notice of its own.
    bool inCrashLoop = false;
    int quickEnds = 0; // CrashLoop
    int webport = 0; // CrashLoop: the ports the server needs ...
    int port = 0;
    int heldPort = 0; // ... and the one another process listens on (0: none)
    std::optional<platform::PortHolder> holder;
};

// A desktop notice: a short summary and a line of detail.
struct Notice
{
    std::string summary;
    std::string body;
};

// "退出码 1" or "信号 SIGKILL" (an unknown end: "原因未知").
std::string exitText(const platform::ExitInfo& exit);
// The line the server log gets for an event.
std::string logLine(const ServerEvent& event);
// The desktop notice for an event; none for the events the user needs no word about.
std::optional<Notice> noticeFor(const ServerEvent& event);

} // namespace trel::server
