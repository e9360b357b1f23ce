#include "last_error.h"

#include <errno.h>

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

struct ErrnoMapping {
    int errno_value;
    DWORD win32_error;
};

constexpr ErrnoMapping errno_mappings[] = {
    {EEXIST, ERROR_FILE_EXISTS},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    // A full handle table, the process's or the system's: what Windows
    // reports when no handle can be given out.
    {EMFILE, ERROR_NO_SYSTEM_RESOURCES},
    {ENFILE, ERROR_NO_SYSTEM_RESOURCES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_BUSY},
    {EIO, ERROR_IO_DEVICE},
};

}  // namespace

DWORD win32_error_from_errno(int errno_value) {
    for (const ErrnoMapping& mapping : errno_mappings) {
        if (mapping.errno_value == errno_value) {
            return mapping.win32_error;
        }
    }
    // Anything without a closer Windows counterpart: "a device attached to
    // the system is not functioning".
    return ERROR_GEN_FAILURE;
}

void set_last_error_from_errno() {
    last_error = win32_error_from_errno(errno);
}

DWORD GetLastError() {
    return last_error;
}

void SetLastError(DWORD error) {
    last_error = error;
}
