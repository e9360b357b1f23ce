#include "handle_fd.h"
#include "last_error.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

HANDLE handle_from_fd(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd) + 1);
}

int fd_from_handle(HANDLE handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value - 1 > static_cast<uintptr_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(value - 1);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    if (attributes != nullptr || initial_owner != FALSE || name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A semaphore-mode eventfd with count 1 is an unowned mutex: one waiter
    // takes the count, the release puts it back. Close-on-exec, because a
    // handle made with default security is not inherited.
    const int fd = eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    return handle_from_fd(fd);
}

BOOL CloseHandle(HANDLE handle) {
    const int fd = fd_from_handle(handle);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Linux releases the descriptor even when close reports an error, so
    // there is nothing to retry.
    if (close(fd) != 0) {
        set_last_error_from_errno();
        return FALSE;
    }
    return TRUE;
}
