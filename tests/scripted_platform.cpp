/*
 * Plays the platform calls from one script and appends what they were asked, as text, to one list.
 * A test calls reset_platform, runs the code under test, then compares platform_calls with what it
 * expects. CreateMutexA, CreateFileA and GetFileAttributesExA choose their answers from the script
 * and from what was called before. All of this state is global and unlocked, so it suits calls
 * from one thread.
 */
#include "scripted_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

PlatformScript script;
std::vector<PlatformCall> calls;
int mutexes_created = 0;
// Set by a refused creation as well as a successful one; from then on GetFileAttributesExA stops
// answering from file_before.
bool file_creation_tried = false;
DWORD last_error = ERROR_SUCCESS;

std::string hex(unsigned long long value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

std::string pointer(const void* value) {
    return value == nullptr ? "null" : hex(reinterpret_cast<uintptr_t>(value));
}

// The quotes keep a null pointer apart from a string that reads null.
std::string text_or_null(LPCSTR text) {
    return text == nullptr ? "null" : std::string("\"") + text + "\"";
}

// Standard output is the report: what reached it so far.
long long report_bytes() {
    (void)std::fflush(stdout);
    // The flush has to come first: text still in the stdio buffer is not part of the file's size.
    struct stat report {};
    return fstat(STDOUT_FILENO, &report) == 0 ? static_cast<long long>(report.st_size) : -1;
}

void record(const char* operation, const std::string& detail) {
    calls.push_back({operation, detail, report_bytes()});
}

}  // namespace

void* const scripted_file_handle = reinterpret_cast<HANDLE>(uintptr_t{0x1234});

void reset_platform(const PlatformScript& new_script) {
    script = new_script;
    calls.clear();
    mutexes_created = 0;
    file_creation_tried = false;
    last_error = ERROR_SUCCESS;
}

// The list itself, not a copy: later calls grow it and reset_platform empties it.
const std::vector<PlatformCall>& platform_calls() {
    return calls;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    record("CreateMutexA",
           pointer(attributes) + " " + std::to_string(initial_owner) + " " + text_or_null(name));
    // With mutexes_before_refusal at 2, the first two calls return 4 and 8. The third returns
    // null, and so does each later one, because a refusal leaves the count at 2.
    if (mutexes_created == script.mutexes_before_refusal) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    ++mutexes_created;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4 * mutexes_created));
}

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
    record("CreateFileA", text_or_null(name) + " " + hex(desired_access) + " " + hex(share_mode) +
                              " " + pointer(attributes) + " " + hex(creation_disposition) + " " +
                              hex(flags_and_attributes) + " " + pointer(template_file));
    file_creation_tried = true;
    if (!script.file_creation_succeeds) {
        // Only a refusal sets the error; a successful creation leaves the earlier value in place.
        last_error = script.file_error;
        return INVALID_HANDLE_VALUE;
    }
    return scripted_file_handle;
}

DWORD GetLastError() {
    record("GetLastError", "");
    return last_error;
}

// Leaves no record, unlike the other operations here.
void SetLastError(DWORD error) {
    last_error = error;
}

BOOL CloseHandle(HANDLE handle) {
    record("CloseHandle", pointer(handle));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    record("DeleteFileA", text_or_null(name));
    return TRUE;
}

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    record("GetFileAttributesExA", text_or_null(name) + " " + std::to_string(level) + " " +
                                       (information == nullptr ? "null" : "out"));
    Entry entry = script.file_before;
    // The name is recorded but does not affect the answer. After a successful creation the entry
    // is an empty file, whatever file_after_refusal says.
    if (file_creation_tried) {
        entry = script.file_creation_succeeds ? Entry::empty_file : script.file_after_refusal;
    }
    if (entry == Entry::nothing || entry == Entry::unreadable) {
        last_error = entry == Entry::nothing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return FALSE;
    }
    // Zeroed, so an empty file needs no case of its own: both halves of its size stay 0.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    data.dwFileAttributes = script.file_attributes;
    switch (entry) {
        case Entry::file_with_data: data.nFileSizeLow = 21; break;
        case Entry::file_of_4_gib: data.nFileSizeHigh = 1; break;
        case Entry::directory: data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY; break;
        case Entry::link: data.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT; break;
        default: break;
    }
    *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information) = data;
    return TRUE;
}
