#include "file_system_answer.h"

#include "last_error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

namespace {

std::string parent_directory(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

// ENOENT here means a missing directory, never the missing file itself.
DWORD directory_error_from_errno() {
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_error_from_errno(errno);
}

}  // namespace

DWORD directory_error_for(LPCSTR name) {
    // A removed directory still resolves (as the working directory does),
    // but with no links left.
    struct stat directory_info {};
    if (stat(parent_directory(name).c_str(), &directory_info) != 0) {
        return directory_error_from_errno();
    }
    if (!S_ISDIR(directory_info.st_mode) || directory_info.st_nlink == 0) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

DWORD predicted_answer_for_create_new(LPCSTR name) {
    const std::string directory = parent_directory(name);

    // The kernel refuses creation in a gone directory before it looks at
    // permissions, and so does this.
    if (const DWORD error = directory_error_for(name); error != ERROR_SUCCESS) {
        return error;
    }

    // lstat: a symbolic link exists even when it leads nowhere, and nothing
    // at the name (a FIFO, a device) is opened.
    struct stat existing {};
    if (lstat(name, &existing) == 0) {
        return ERROR_FILE_EXISTS;
    }
    if (errno != ENOENT) {
        return directory_error_from_errno();
    }

    // AT_EACCESS: the effective ids decide, as they do for open. A
    // read-only file system answers EROFS.
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return directory_error_from_errno();
    }
    // A file system that counts its inodes and has none left.
    struct statvfs space {};
    if (statvfs(directory.c_str(), &space) == 0 && space.f_files > 0 && space.f_ffree == 0) {
        return ERROR_DISK_FULL;
    }
    return ERROR_NO_SYSTEM_RESOURCES;
}

DWORD file_system_answer_for_create_new(LPCSTR name) {
    // A regular file made by mknodat goes through the same creation as
    // open's O_CREAT | O_EXCL: the same permission and policy checks, the
    // same refusal of any existing name, a dangling symbolic link included.
    if (mknodat(AT_FDCWD, name, S_IFREG | 0666, 0) == 0) {
        // It exists for this instant only. Unlinked by name, as DeleteFileA
        // does after a "valid"; in an append-only directory it stays.
        (void)unlink(name);
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    switch (errno) {
        case ENOSYS:      // a file system without mknod (a FUSE server)
        case EOPNOTSUPP:  // the same, in other words
        case EPERM:       // a sandbox's filter or a security module
            return predicted_answer_for_create_new(name);
        case ENOENT: return ERROR_PATH_NOT_FOUND;  // the directory, not the name
        default: return win32_error_from_errno(errno);
    }
}
