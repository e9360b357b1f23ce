/* The probe's loop written plainly: one eventfd and one printf per object,
   nothing in between. Against the probe it shows what the layer costs. */
#include <stdio.h>
#include <sys/eventfd.h>

int main(void) {
    int count = 0;
    while (eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC) >= 0) {
        printf("%d\n", count);
        ++count;
    }
    printf("failed: %d\n", count);
    return 0;
}
