#pragma once

#include <string>

namespace trel::platform {

// Full path of the running executable ("" when the system will not tell).
std::string executablePath();

// Value of an environment variable, "" when unset.
std::string environmentValue(const char* name);

// strerror text for an errno value, with trailing blanks, control characters and full stops removed.
std::string systemErrorText(int errorNumber);

} // namespace trel::platform
