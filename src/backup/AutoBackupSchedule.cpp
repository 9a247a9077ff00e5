/*
 * Converts between local time and the "YYYY-MM-DD HH:MM" text kept in the settings, parses the
 * configured clock time, and decides from these which due time, if any, a scheduled backup runs
 * for. dueNow keeps state between calls (the settings last seen, a floor below which due times are
 * ignored, and the last handled due time), so it is meant to be called at every look.
 * applyRetention runs after an archive is written and deletes the oldest archives of one kind
 * through a descriptor of their folder.
 */
#include "backup/AutoBackupSchedule.h"

#include "platform/Executable.h"
#include "platform/SafeFs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace trel::backup {

LocalMinute localMinuteNow()
{
    // localtime_r fills a caller-owned tm; its year counts from 1900 and its month from 0, hence
    // the corrections below.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

std::string formatMinute(const LocalMinute& m)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", m.year, m.month, m.day, m.hour, m.minute);
    return text;
}

namespace {

// The caller must keep from + count within the text; every caller checks the length first.
bool digitsAt(const std::string& text, size_t from, size_t count)
{
    return std::all_of(text.begin() + long(from), text.begin() + long(from + count), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
}

int numberAt(const std::string& text, size_t from, size_t count)
{
    // Only called on runs already checked to be digits, so stoi sees no other characters.
    return std::stoi(text.substr(from, count));
}

} // namespace

std::optional<LocalMinute> parseMinute(const std::string& text)
{
    // Every separator and digit run is checked before any conversion.
    if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':'
        || !digitsAt(text, 0, 4) || !digitsAt(text, 5, 2) || !digitsAt(text, 8, 2) || !digitsAt(text, 11, 2)
        || !digitsAt(text, 14, 2)) {
        return std::nullopt;
    }
    const LocalMinute m {
        numberAt(text, 0, 4), numberAt(text, 5, 2), numberAt(text, 8, 2), numberAt(text, 11, 2), numberAt(text, 14, 2)};
    // The day is checked only against 31, whatever the month.
    if (m.month < 1 || m.month > 12 || m.day < 1 || m.day > 31 || m.hour > 23 || m.minute > 59) {
        return std::nullopt;
    }
    return m;
}

std::optional<ClockTime> parseClockTime(const std::string& text)
{
    const auto colon = text.find(':');
    // The colon must sit at index 1 or 2 with exactly two digits after it: "7:05" and "07:05"
    // pass, "705", "7:5" and "123:45" do not.
    if (colon == std::string::npos || colon < 1 || colon > 2 || text.size() != colon + 3 || !digitsAt(text, 0, colon)
        || !digitsAt(text, colon + 1, 2)) {
        return std::nullopt;
    }
    const ClockTime t {numberAt(text, 0, colon), numberAt(text, colon + 1, 2)};
    if (t.hour > 23 || t.minute > 59) {
        return std::nullopt;
    }
    return t;
}

LocalMinute latestDueTime(const LocalMinute& now, ClockTime at)
{
    using namespace std::chrono;
    year_month_day date {year(now.year), month(unsigned(now.month)), day(unsigned(now.day))};
    // Compares hour and minute as a pair: at 07:30 a time of 08:00 has not come today, so
    // yesterday's 08:00 is returned; 07:30 itself is today's.
    if (std::pair(now.hour, now.minute) < std::pair(at.hour, at.minute)) {
        // Subtracting through sys_days carries across month and year ends, e.g. the first of a
        // month steps back to the last day of the month before.
        date = year_month_day(sys_days(date) - days(1));
    }
    return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), at.hour, at.minute};
}

std::optional<LocalMinute> AutoBackupSchedule::dueNow(const LocalMinute& now, const AutoBackupRecord& settings)
{
    const std::optional<LocalMinute> lastRun = parseMinute(settings.LastRun);
    // A change only counts after the first look; the first look is handled on its own below.
    const bool changed = m_looked && (settings.Enabled != m_enabled || settings.Time != m_time);
    if (!m_looked || changed) {
        // At the manager's start a recorded run tells what was missed since; without one, and
        // after a change of the schedule, only due times from now on count.
        m_watchingSince = !m_looked && lastRun ? std::nullopt : std::optional(now);
    }
    m_looked = true;
    m_enabled = settings.Enabled;
    m_time = settings.Time;

    const std::optional<ClockTime> at = parseClockTime(settings.Time);
    if (!settings.Enabled || !at) {
        return std::nullopt;
    }
    const LocalMinute due = latestDueTime(now, *at);
    // A due time equal to the watching floor still runs, so a schedule set at exactly its clock
    // time runs that minute; LastRun and the handled time exclude equal minutes too.
    if ((m_watchingSince && due < *m_watchingSince) || (lastRun && due <= *lastRun)
        || (m_handled && due <= *m_handled)) {
        return std::nullopt;
    }
    return due;
}

bool isArchiveName(const std::string& name, const std::string& prefix)
{
    // The length must be exactly prefix + 16 (twelve digits and ".zip"), so names with anything
    // more or less are never candidates.
    return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0
        && digitsAt(name, prefix.size(), 12) && name.compare(prefix.size() + 12, 4, ".zip") == 0;
}

RetentionResult
applyRetention(const std::string& folder, const std::string& prefix, int keep, const std::string& justWritten)
{
    RetentionResult result;
    if (keep <= 0) {
        return result;
    }
    // Checks and removals go through this folder descriptor, so only entries directly in the
    // folder are touched; if it cannot be opened nothing is deleted.
    const platform::UniqueFd dir = platform::openFolder(folder);
    if (!dir) {
        return result;
    }
    std::vector<std::string> older; // candidates, the new archive left out
    bool newOneThere = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        platform::FileFacts facts;
        // Entries that are not regular files, links among them, are skipped, as are names of
        // another kind.
        if (!isArchiveName(name, prefix) || !platform::factsBeneath(dir.get(), name, facts)
            || facts.kind != platform::FileKind::Regular) {
            continue;
        }
        if (name == justWritten) {
            newOneThere = true;
        } else {
            older.push_back(name);
        }
    }
    // The time stamp in the name orders archives of one kind from old to new.
    std::sort(older.begin(), older.end(), std::greater<>());
    // With keep 3 and the new archive present two slots remain for older ones, so older[2] onward
    // go; with keep 1 every older archive goes.
    const size_t slots = size_t(keep) - (newOneThere ? 1 : 0);
    for (size_t i = slots; i < older.size(); ++i) {
        if (platform::removeFileBeneath(dir.get(), older[i])) {
            result.deleted.push_back(older[i]);
        } else {
            // errno is read right after the failed removal, before any other call can change it.
            result.refused.push_back(older[i] + "（" + platform::systemErrorText(errno) + "）");
        }
    }
    return result;
}

} // namespace trel::backup
