#include "platform/Executable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace trel::platform {

std::string executablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(length));
}

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool setEnvironmentValue(const char* name, const std::string& value)
{
    return ::setenv(name, value.c_str(), 1) == 0;
}

std::string systemErrorText(int errorNumber)
{
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    std::string result = text ? text : "";
    while (!result.empty()) {
        const unsigned char last = static_cast<unsigned char>(result.back());
        if (last <= ' ' || last == '.') {
            result.pop_back();
        } else {
            break;
        }
    }
    return result;
}

} // namespace trel::platform
