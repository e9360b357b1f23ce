// The floor for a full run on Linux: the same kernel object the probe's
// layer creates, made the same way until refused, with nothing printed but
// the final count.
#include <stdio.h>
#include <sys/eventfd.h>

int main() {
    int count = 0;
    while (eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC) >= 0) {
        ++count;
    }
    printf("%d\n", count);
    return 0;
}
