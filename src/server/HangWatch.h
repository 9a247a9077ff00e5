#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace trel::server {

// This many failed checks in a row make a server unresponsive ...
inline constexpr int unresponsiveChecks = 3;
// ... an answer within this time is a passed check ...
inline constexpr std::chrono::seconds answerLimit {3};
// ... and an unresponsive server is ended (when the option asks for it) at most this often.
inline constexpr std::chrono::minutes restartSpacing {5};

// What a check's outcome calls for.
struct HangOutcome
{
    enum class Kind { Hung, Recovered };
    Kind kind = Kind::Hung;
    int pid = 0;
    std::chrono::seconds duration {0}; // since the first failed check of the episode
    bool restart = false; // end the server so that the watchdog starts a new one
    bool again = false; // the episode was reported already: a line in the log, no new notice
};

// The log line and the desktop notice (summary, body) of an outcome.
std::string hangLogLine(const HangOutcome& outcome);
std::string hangNoticeSummary(const HangOutcome& outcome);
std::string hangNoticeBody(const HangOutcome& outcome);

// Counts the answers of a running server to the watchdog's checks: the third failure in a row
// begins an episode (reported once), the next answer ends it (reported too). Pure: the caller
// sends the checks and passes the times.
class HangWatch
{
public:
    using Clock = std::chrono::steady_clock;

    // The server is not checked now (stopped, held, not yet started): an episode ends unreported.
    void notChecked();
    // A check of the server `pid` sent at `sentAt` came back. `restartWanted`: the option to end
    // an unresponsive server is on.
    std::optional<HangOutcome> checked(int pid, bool answered, Clock::time_point sentAt, bool restartWanted);

private:
    int m_failures = 0;
    Clock::time_point m_firstFailure {};
    bool m_reported = false;
    std::optional<Clock::time_point> m_lastRestart;
};

} // namespace trel::server
