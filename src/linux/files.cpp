#include "file_system_answer.h"
#include "handle_fd.h"
#include "last_error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// A missing entry is a missing file while its directory is there, and a
// missing path when the directory is gone (or removed, as a working
// directory can be while it still resolves).
DWORD missing_entry_error(LPCSTR name) {
    return directory_error_for(name) == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

FILETIME filetime_from(const struct timespec& time) {
    constexpr int64_t intervals_per_second = 10000000;
    constexpr int64_t seconds_from_1601_to_1970 = 11644473600;
    constexpr int64_t latest_second = INT64_MAX / intervals_per_second - seconds_from_1601_to_1970;
    // Clamped: a time before 1601 is given as 1601, one too late for 64
    // bits as the latest time they hold.
    int64_t intervals = 0;
    if (time.tv_sec >= latest_second) {
        intervals = INT64_MAX;
    } else if (time.tv_sec >= -seconds_from_1601_to_1970) {
        intervals =
            (time.tv_sec + seconds_from_1601_to_1970) * intervals_per_second + time.tv_nsec / 100;
    }
    const auto value = static_cast<uint64_t>(intervals);
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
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

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    if (name == nullptr || information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat entry {};
    if (lstat(name, &entry) != 0) {
        SetLastError(errno == ENOENT ? missing_entry_error(name) : win32_error_from_errno(errno));
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    uint64_t size = 0;
    if (S_ISLNK(entry.st_mode)) {
        struct stat target {};
        const bool leads_to_directory = stat(name, &target) == 0 && S_ISDIR(target.st_mode);
        data.dwFileAttributes =
            FILE_ATTRIBUTE_REPARSE_POINT | (leads_to_directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    } else if (S_ISDIR(entry.st_mode)) {
        data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(entry.st_mode)) {
        data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        size = static_cast<uint64_t>(entry.st_size);
    } else {
        // A FIFO, a socket or a device node has no Windows counterpart.
        // Where Windows does show one (on NTFS as WSL makes them, on an NFS
        // share) it is a reparse point of size 0, and so it is here: never
        // a plain file, which the probe could take for the one it made.
        data.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    }
    data.ftCreationTime = filetime_from(entry.st_ctim);
    data.ftLastAccessTime = filetime_from(entry.st_atim);
    data.ftLastWriteTime = filetime_from(entry.st_mtim);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information) = data;
    return TRUE;
}
