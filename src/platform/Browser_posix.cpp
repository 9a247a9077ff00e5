#include "platform/Browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trel::platform {

void openUrl(const std::string& url)
{
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        // The grandchild runs xdg-open and is adopted by init; this child ends at once.
        ::setsid();
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

} // namespace trel::platform
