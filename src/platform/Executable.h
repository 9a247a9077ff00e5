#pragma once

#include <string>

namespace trel::platform {

// Full path of the running executable ("" when the system will not tell).
std::string executablePath();

// Value of an environment variable, "" when unset.
std::string environmentValue(const char* name);

// Sets an environment variable of this process (and so of every program it starts from now on).
// False when the system refuses.
bool setEnvironmentValue(const char* name, const std::string& value);

// Text for an errno value: the program's own Chinese text for the errors of files and programs a
// user meets (missing, refused, full, read-only, busy, ...), otherwise the C library's text with
// trailing blanks, control characters and full stops removed.
std::string systemErrorText(int errorNumber);

} // namespace trel::platform
