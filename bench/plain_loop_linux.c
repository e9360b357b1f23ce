/* The probe's loop written plainly: one eventfd and one printf per object,
   nothing in between. Against the probe it shows what the layer costs.
   With --hold it stops itself after the last line (SIGSTOP), its objects
   held, until a signal ends it: what several such loops hold at once is
   then still there to count, by their descriptors (memory_states.sh). At a
   full group the last lines may not be written at all. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>

int main(int argc, char **argv) {
    int count = 0;
    while (eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC) >= 0) {
        printf("%d\n", count);
        ++count;
    }
    printf("failed: %d\n", count);
    if (argc > 1 && strcmp(argv[1], "--hold") == 0) {
        (void)fflush(stdout);
        (void)raise(SIGSTOP);
    }
    return 0;
}
