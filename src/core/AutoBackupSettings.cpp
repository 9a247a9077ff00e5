/*
 * Maps the scheduled backup record to and from section AutoBackup of the settings file, with the
 * type stored as a word, and reads the restart flag of section Ini. Each read or write goes to the
 * file on its own, so writeChoices and writeOutcome update it key by key in their stated order.
 */
#include "core/AutoBackupSettings.h"

#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"

#include <algorithm>
#include <cctype>

namespace trel {

std::string typeWord(AutoBackupType type)
{
    switch (type) {
    case AutoBackupType::Database:
        return "database";
    case AutoBackupType::Files:
        return "files";
    case AutoBackupType::Both:
        break;
    }
    // Any value not matched above, Both included, is written as "both".
    return "both";
}

AutoBackupType typeFromWord(const std::string& word)
{
    std::string lower = word;
    // Matching ignores ASCII case: "FILES" reads as Files; an empty or unknown word reads as Both.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "database") {
        return AutoBackupType::Database;
    }
    if (lower == "files") {
        return AutoBackupType::Files;
    }
    return AutoBackupType::Both;
}

AutoBackupRecord AutoBackupRecord::read(const TSetupIni& ini)
{
    // A default-constructed record supplies each fallback, so an absent or unreadable key keeps
    // the value declared in the struct.
    const AutoBackupRecord defaults;
    AutoBackupRecord r;
    r.Enabled = ini.ReadBool(ini::AutoBackup, ini::Enabled, defaults.Enabled);
    r.Time = ini.ReadString(ini::AutoBackup, ini::Time, defaults.Time);
    r.Type = typeFromWord(ini.ReadString(ini::AutoBackup, ini::Type, typeWord(defaults.Type)));
    r.Keep = ini.ReadInteger(ini::AutoBackup, ini::Keep, defaults.Keep);
    r.LastRun = ini.ReadString(ini::AutoBackup, ini::LastRun, "");
    r.LastError = ini.ReadString(ini::AutoBackup, ini::LastError, "");
    return r;
}

void AutoBackupRecord::writeChoices(TSetupIni& ini) const
{
    ini.WriteBool(ini::AutoBackup, ini::Enabled, Enabled);
    ini.WriteString(ini::AutoBackup, ini::Time, Time);
    ini.WriteString(ini::AutoBackup, ini::Type, typeWord(Type));
    ini.WriteInteger(ini::AutoBackup, ini::Keep, Keep);
}

void AutoBackupRecord::writeOutcome(TSetupIni& ini, const std::string& lastRun, const std::string& lastError)
{
    ini.WriteString(ini::AutoBackup, ini::LastRun, lastRun);
    // A value is one line of the file.
    std::string oneLine = lastError;
    // Example: "disk\r\nfull" is stored as "disk  full", with two spaces, so the words on either
    // side of a break stay apart.
    std::replace_if(
        oneLine.begin(), oneLine.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    ini.WriteString(ini::AutoBackup, ini::LastError, oneLine);
}

bool restartUnresponsive(const TSetupIni& ini)
{
    // An absent or non-numeric value reads as false; any non-zero integer reads as true.
    return ini.ReadBool(ini::Ini, ini::RestartUnresponsive, false);
}

} // namespace trel
