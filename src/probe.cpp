#include "platform.h"  // first: see the note there about printf on MinGW

#include "probe.h"

int run_probe(int32_t max_mutexes) {
    int32_t count = 0;
    // The count bound keeps the signed count from overflowing should the
    // platform ever allow that many handles; reaching it ends the loop as a
    // refusal would.
    while (count < max_mutexes && CreateMutexA(nullptr, FALSE, nullptr) != nullptr) {
        printf("%d\n", count);
        ++count;
    }
    printf("failed: %d\n", count);

    HANDLE file = CreateFileA("a.txt", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        printf("invalid: %lu\n", static_cast<unsigned long>(GetLastError()));
    } else {
        puts("valid");
        CloseHandle(file);
        DeleteFileA("a.txt");
    }
    return 0;
}
