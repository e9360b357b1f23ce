#include "platform.h"  // first: see the note there about printf on MinGW

#include "probe.h"

namespace {

const char* const probe_file_name = "a.txt";

// True when `name` is not there at all. Any other failure to look (access
// denied, no memory) leaves the question open, and counts as "there".
bool is_absent(LPCSTR name) {
    WIN32_FILE_ATTRIBUTE_DATA entry;
    return GetFileAttributesExA(name, GetFileExInfoStandard, &entry) == FALSE &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Two attributes of ReFS, by value: MinGW's headers lack their names.
const DWORD integrity_stream = 0x8000;  // FILE_ATTRIBUTE_INTEGRITY_STREAM
const DWORD no_scrub_data = 0x20000;    // FILE_ATTRIBUTE_NO_SCRUB_DATA

// What a file just made by CREATE_NEW with FILE_ATTRIBUTE_NORMAL may carry:
// NORMAL when it has nothing else, ARCHIVE, which the file system sets on a
// new file, and what a new file takes from its directory: compression,
// encryption, staying out of the content index, and on ReFS the integrity
// stream and the scrubber's exclusion. Anything else (read-only, hidden,
// system, temporary, sparse, offline, a cloud file's recall or pin state, a
// directory, a reparse point) this creation could not have given it, so
// such a file is not ours.
const DWORD new_file_attributes = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | integrity_stream |
                                  no_scrub_data;

// True when `name` is an empty file with nothing but what a new one may
// carry: no directory, no link, not a byte.
bool is_empty_new_file(LPCSTR name) {
    WIN32_FILE_ATTRIBUTE_DATA entry;
    if (GetFileAttributesExA(name, GetFileExInfoStandard, &entry) == FALSE) {
        return false;
    }
    return (entry.dwFileAttributes & ~new_file_attributes) == 0 && entry.nFileSizeHigh == 0 &&
           entry.nFileSizeLow == 0;
}

}  // namespace

int run_probe(int32_t max_mutexes) {
    int32_t count = 0;
    // Every mutex is held until the process exits; the last one is kept so
    // that it can give its slot back for the clean-up after a refusal.
    HANDLE last_mutex = nullptr;
    // The count bound keeps the signed count from overflowing should the
    // platform ever allow that many handles; reaching it ends the loop as a
    // refusal would.
    while (count < max_mutexes) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        if (mutex == nullptr) {
            break;
        }
        last_mutex = mutex;
        printf("%d\n", count);
        ++count;
    }
    printf("failed: %d\n", count);

    const bool absent_before = is_absent(probe_file_name);
    HANDLE file = CreateFileA(probe_file_name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // With the table full the file system may make a.txt and only
        // then find no handle for it; left there, it would turn the next
        // run's answer into 80. It is removed only when the name was free
        // just before, the refusal is 1450 and an empty file with no
        // attribute a new one could not have is there now: what this
        // creation made. A file that was there before, one with content or
        // another attribute, a directory or a link, and anything after
        // another error are left alone. Deleting needs a handle, so the last mutex
        // gives its slot back first; all before the last line, whose write
        // may block on a slow pipe while another program takes the name.
        if (error == ERROR_NO_SYSTEM_RESOURCES && absent_before &&
            is_empty_new_file(probe_file_name)) {
            if (last_mutex != nullptr) {
                CloseHandle(last_mutex);
            }
            DeleteFileA(probe_file_name);
        }
        printf("invalid: %lu\n", static_cast<unsigned long>(error));
    } else {
        puts("valid");
        CloseHandle(file);
        DeleteFileA(probe_file_name);
    }
    return 0;
}
