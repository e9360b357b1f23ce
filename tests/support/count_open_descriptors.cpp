// Prints how many descriptors are open as the process starts, for the
// end-to-end tests: started exactly as the probe is, it tells how many slots
// of the table the probe will find taken.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>

int main() {
    rlimit table{};
    if (getrlimit(RLIMIT_NOFILE, &table) != 0) {
        return 1;
    }
    int open_descriptors = 0;
    for (rlim_t fd = 0; fd < table.rlim_cur; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) {
            ++open_descriptors;
        }
    }
    printf("%d\n", open_descriptors);
    return 0;
}
