// A stand-in for the platform operations, linked in their place, that
// answers as a script says and records every call the probe makes.
#pragma once

#include "win32_api.h"

#include <string>
#include <vector>

// What GetFileAttributesExA finds at a name. Only the directory and the
// link are given as empty; a 4 GiB file has nothing in the low half of its
// size.
enum class Entry {
    nothing,
    empty_file,
    file_with_data,
    file_of_4_gib,
    directory,
    link,
    unreadable
};

struct PlatformScript {
    int mutexes_before_refusal = 0;
    bool file_creation_succeeds = true;
    DWORD file_error = ERROR_FILE_EXISTS;
    // What is at "a.txt" before the file creation, and after a refused one.
    Entry file_before = Entry::nothing;
    Entry file_after_refusal = Entry::nothing;
    // The attributes a file found there carries; a directory and a link
    // are given their own.
    DWORD file_attributes = FILE_ATTRIBUTE_NORMAL;
};

struct PlatformCall {
    std::string operation;
    std::string detail;  // arguments worth checking, as text
    // How much of the report was written when the call came; not compared.
    long long report_bytes = 0;
};

inline bool operator==(const PlatformCall& a, const PlatformCall& b) {
    return a.operation == b.operation && a.detail == b.detail;
}

// The handle the stand-in gives out for a created file.
extern void* const scripted_file_handle;

void reset_platform(const PlatformScript& script);
const std::vector<PlatformCall>& platform_calls();
