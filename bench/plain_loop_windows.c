/* The probe's loop written plainly: one mutex and one printf per object,
   nothing in between. */
#include <stdio.h>
#include <windows.h>

int main(void) {
    int count = 0;
    while (CreateMutexA(NULL, FALSE, NULL) != NULL) {
        printf("%d\n", count);
        ++count;
    }
    printf("failed: %d\n", count);
    return 0;
}
