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

namespace {

// The errors a user meets with files and programs, in the program's own words; the C library
// has them in English only under the locale the manager runs in.
const char* ownErrorText(int errorNumber)
{
    switch (errorNumber) {
    case ENOENT:
        return "文件或文件夹不存在";
    case EACCES:
        return "没有权限";
    case EPERM:
        return "不允许执行此操作";
    case ENOSPC:
        return "磁盘空间不足";
    case EDQUOT:
        return "超出磁盘配额";
    case EROFS:
        return "文件系统是只读的";
    case EEXIST:
        return "已有同名的文件或文件夹";
    case ENOTDIR:
        return "路径中有一部分不是文件夹";
    case EISDIR:
        return "这是文件夹，不是文件";
    case ELOOP:
        return "符号链接层数过多，或遇到了不允许跟随的符号链接";
    case ENAMETOOLONG:
        return "文件名或路径太长";
    case EIO:
        return "磁盘读写出错";
    case EBUSY:
        return "文件或设备正被占用";
    case ETXTBSY:
        return "程序文件正被写入或运行，暂时无法使用";
    default:
        return nullptr;
    }
}

} // namespace

std::string systemErrorText(int errorNumber)
{
    if (const char* own = ownErrorText(errorNumber)) {
        return own;
    }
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
