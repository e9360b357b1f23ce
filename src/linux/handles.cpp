#include "handle_fd.h"
#include "last_error.h"
#include "memory_guard.h"
#include "mutex_table.h"
#include "standard_streams.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

HANDLE create_unnamed_mutex(int capacity) {
    // The slot the next mutex is expected in: past the highest one made so
    // far. The memory guard needs it before the mutex exists, since the
    // table's growth for it could not be undone once the kernel had
    // charged it.
    static std::atomic<int> expected_slot{STDERR_FILENO + 1};
    while (true) {
        const int slot = expected_slot.load(std::memory_order_relaxed);
        // The table's last slots are the mutexes': the memory guard's kept
        // files give theirs back before them.
        if (slot >= capacity - kept_files_max - 1) {
            (void)memory_gives_back_kept_slots();
        }
        if (slot >= capacity || !memory_allows_mutex_at(slot)) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        // A semaphore-mode eventfd with count 1 is an unowned mutex: one
        // waiter takes the count, the release puts it back. Close-on-exec,
        // because a handle made with default security is not inherited.
        // Non-blocking, so that a write into it can never hang the writer.
        const int fd = eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC | EFD_NONBLOCK);
        const int creation_error = errno;
        memory_mutex_created(slot);
        // No descriptor left below a limit lowered while the program runs,
        // or no open file left to the system: the kept files' are the
        // mutexes' then.
        const bool out_of_files = creation_error == EMFILE || creation_error == ENFILE;
        if (fd < 0 && out_of_files && memory_gives_back_kept_slots()) {
            continue;
        }
        if (fd < 0) {
            errno = creation_error;
            set_last_error_from_errno();
            return nullptr;
        }
        if (fd >= capacity) {
            close(fd);
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        int highest = expected_slot.load(std::memory_order_relaxed);
        while (fd >= highest && !expected_slot.compare_exchange_weak(highest, fd + 1)) {
        }
        // Landed in a standard stream's slot that no placeholder could hold:
        // it stays there as the placeholder, and another is made.
        if (!claim_unheld_stream_slot(fd)) {
            return handle_from_fd(fd);
        }
    }
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    if (attributes != nullptr || initial_owner != FALSE || name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return create_unnamed_mutex(windows_handle_capacity);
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
