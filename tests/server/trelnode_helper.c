#include <signal.h>
#include <unistd.h>

int main(void)
{
    if (access("ignore-term", F_OK) == 0) {
        signal(SIGTERM, SIG_IGN);
    }
    for (;;) {
        pause();
    }
}
