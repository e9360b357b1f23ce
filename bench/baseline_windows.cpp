// The floor for a full run on Windows: unnamed mutexes until refused, with
// nothing printed but the final count.
#include <stdio.h>
#include <windows.h>

int main() {
    int count = 0;
    while (CreateMutexA(nullptr, FALSE, nullptr) != nullptr) {
        ++count;
    }
    printf("%d\n", count);
    return 0;
}
