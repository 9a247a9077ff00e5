#include <signal.h>
#include <stdio.h>
#include <unistd.h>

// A stand-in server for the process tests, steered by files in its working directory:
// "ignore-term": ignores SIGTERM; "spawn-child": starts a child of its own (its pid written to
// "child.pid"), which ignores SIGTERM when "child-ignores-term" exists, and which is collected
// when it ends, so that no zombie stays behind. Then waits for signals.
int main(void)
{
    if (access("spawn-child", F_OK) == 0) {
        signal(SIGCHLD, SIG_IGN);
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGCHLD, SIG_DFL);
            if (access("child-ignores-term", F_OK) == 0) {
                signal(SIGTERM, SIG_IGN);
            }
            FILE* file = fopen("child.pid.tmp", "w");
            if (file) {
                fprintf(file, "%d\n", (int)getpid());
                fclose(file);
                rename("child.pid.tmp", "child.pid");
            }
            for (;;) {
                pause();
            }
        }
    }
    if (access("ignore-term", F_OK) == 0) {
        signal(SIGTERM, SIG_IGN);
    }
    for (;;) {
        pause();
    }
}
