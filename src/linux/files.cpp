#include "file_system_answer.h"
#include "handle_fd.h"
#include "last_error.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int open_flags_for_access(DWORD desired_access) {
    switch (desired_access) {
        case GENERIC_READ: return O_RDONLY;
        case GENERIC_WRITE: return O_WRONLY;
        case GENERIC_READ | GENERIC_WRITE: return O_RDWR;
        default: return -1;
    }
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
    const int access_flags = open_flags_for_access(desired_access);
    if (name == nullptr || access_flags < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (creation_disposition != CREATE_NEW || attributes != nullptr || template_file != nullptr ||
        (flags_and_attributes != 0 && flags_and_attributes != FILE_ATTRIBUTE_NORMAL)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // O_EXCL makes the creation atomic and refuses any existing name, a
    // symbolic link included (dangling or not), without following it.
    const int fd = open(name, access_flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            // Linux takes the descriptor before it looks at the name;
            // Windows asks the file system first.
            SetLastError(file_system_answer_for_create_new(name));
        } else if (errno == ENOENT) {
            // With O_CREAT a missing name can only mean a missing directory.
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            set_last_error_from_errno();
        }
        return INVALID_HANDLE_VALUE;
    }
    return handle_from_fd(fd);
}

BOOL DeleteFileA(LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (unlink(name) != 0) {
        set_last_error_from_errno();
        return FALSE;
    }
    return TRUE;
}
