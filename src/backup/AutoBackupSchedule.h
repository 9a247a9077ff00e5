#pragma once

#include "core/AutoBackupSettings.h"

#include <compare>
#include <optional>
#include <string>
#include <vector>

// When a scheduled backup is due, and which old archives it may delete afterwards. No clock of
// its own and no window: the caller passes the local time.
namespace trel::backup {

// A minute of local wall-clock time.
struct LocalMinute
{
    int year = 0;
    int month = 0; // 1..12
    int day = 0; // 1..31
    int hour = 0;
    int minute = 0;
    auto operator<=>(const LocalMinute&) const = default;
};

// The local time now, to the minute.
LocalMinute localMinuteNow();
// "YYYY-MM-DD HH:MM" (the LastRun form) and back; nothing for text not of that form.
std::string formatMinute(const LocalMinute& minute);
std::optional<LocalMinute> parseMinute(const std::string& text);

struct ClockTime
{
    int hour = 0;
    int minute = 0;
};
// "HH:MM" (also "H:MM"), 00:00 to 23:59; nothing otherwise.
std::optional<ClockTime> parseClockTime(const std::string& text);
// The latest minute at or before `now` whose clock reads `at`: today's, or yesterday's.
LocalMinute latestDueTime(const LocalMinute& now, ClockTime at);

// Looked at every minute (and at the manager's start). A run is due when the latest past due
// time is newer than LastRun. A schedule without a LastRun, one just switched on and one whose
// time was just changed wait for their next due time rather than running at once for one that
// passed before; a LastRun older than the latest due time at the manager's start is a run missed
// while no manager ran, and is made up at once.
class AutoBackupSchedule
{
public:
    // The due time to run for now, if any.
    std::optional<LocalMinute> dueNow(const LocalMinute& now, const AutoBackupRecord& settings);
    // A due time was dealt with (run, or skipped because another manager runs it): it never
    // comes again, also when its LastRun could not be recorded.
    void handled(const LocalMinute& due) { m_handled = due; }

private:
    bool m_looked = false;
    bool m_enabled = false;
    std::string m_time;
    std::optional<LocalMinute> m_watchingSince;
    std::optional<LocalMinute> m_handled;
};

// Archive file names of one kind: the prefix ("TRELGridData", "TRELGridFiles"), twelve digits,
// ".zip", exactly.
bool isArchiveName(const std::string& name, const std::string& prefix);

struct RetentionResult
{
    std::vector<std::string> deleted; // file names
    std::vector<std::string> refused; // "name（reason）": the user may not delete them
};

// Deletes the oldest archives of one kind in `folder` itself (not below it) beyond the newest
// `keep`; `keep` 0 keeps all. Only regular files named exactly as archives of that kind count;
// links and other files are never touched, nor the archive `justWritten` (a file name), which
// counts as one of those kept.
RetentionResult
applyRetention(const std::string& folder, const std::string& prefix, int keep, const std::string& justWritten);

} // namespace trel::backup
