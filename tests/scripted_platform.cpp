#include "scripted_platform.h"

#include <cstdio>

namespace {

PlatformScript script;
std::vector<PlatformCall> calls;
int mutexes_created = 0;
DWORD last_error = ERROR_SUCCESS;

std::string hex(unsigned long long value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

std::string pointer(const void* value) {
    return value == nullptr ? "null" : hex(reinterpret_cast<uintptr_t>(value));
}

std::string text_or_null(LPCSTR text) {
    return text == nullptr ? "null" : std::string("\"") + text + "\"";
}

}  // namespace

void* const scripted_file_handle = reinterpret_cast<HANDLE>(uintptr_t{0x1234});

void reset_platform(const PlatformScript& new_script) {
    script = new_script;
    calls.clear();
    mutexes_created = 0;
    last_error = ERROR_SUCCESS;
}

const std::vector<PlatformCall>& platform_calls() {
    return calls;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
    calls.push_back({"CreateMutexA", pointer(attributes) + " " + std::to_string(initial_owner) +
                                         " " + text_or_null(name)});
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
    calls.push_back({"CreateFileA", text_or_null(name) + " " + hex(desired_access) + " " +
                                        hex(share_mode) + " " + pointer(attributes) + " " +
                                        hex(creation_disposition) + " " +
                                        hex(flags_and_attributes) + " " + pointer(template_file)});
    if (!script.file_creation_succeeds) {
        last_error = script.file_error;
        return INVALID_HANDLE_VALUE;
    }
    return scripted_file_handle;
}

DWORD GetLastError() {
    calls.push_back({"GetLastError", ""});
    return last_error;
}

void SetLastError(DWORD error) {
    last_error = error;
}

BOOL CloseHandle(HANDLE handle) {
    calls.push_back({"CloseHandle", pointer(handle)});
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    calls.push_back({"DeleteFileA", text_or_null(name)});
    return TRUE;
}
