#pragma once

#include <cstdint>
#include <string>

namespace trel {

class TSetupIni;

namespace ini {
inline constexpr const char* AutoBackup = "AutoBackup";
inline constexpr const char* Enabled = "Enabled";
inline constexpr const char* Time = "Time";
inline constexpr const char* Type = "Type";
inline constexpr const char* Keep = "Keep";
inline constexpr const char* LastRun = "LastRun";
inline constexpr const char* LastError = "LastError";
inline constexpr const char* RestartUnresponsive = "RestartUnresponsive"; // section Ini
} // namespace ini

// What a scheduled backup archives: the Type key's words.
enum class AutoBackupType { Both, Database, Files };

// The scheduled backup in section AutoBackup, with the defaults every reader uses.
struct AutoBackupRecord
{
    bool Enabled = false;
    std::string Time = "03:00"; // "HH:MM", local time
    AutoBackupType Type = AutoBackupType::Both;
    int32_t Keep = 7; // newest archives of each kind kept; 0 keeps all
    std::string LastRun; // "YYYY-MM-DD HH:MM" of the last scheduled run that ended
    std::string LastError; // empty after a success

    static AutoBackupRecord read(const TSetupIni& ini);
    // What the user sets, in this order: Enabled, Time, Type, Keep.
    void writeChoices(TSetupIni& ini) const;
    // The outcome of a run: LastRun, then LastError.
    static void writeOutcome(TSetupIni& ini, const std::string& lastRun, const std::string& lastError);
};

// "both", "database", "files"; an unknown word reads as the default (both).
std::string typeWord(AutoBackupType type);
AutoBackupType typeFromWord(const std::string& word);

// [Ini] RestartUnresponsive: a server that stopped answering is ended and started again.
bool restartUnresponsive(const TSetupIni& ini);

} // namespace trel
