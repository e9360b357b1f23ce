// A stand-in for the platform operations, linked in their place, that
// answers as a script says and records every call the probe makes.
#pragma once

#include "win32_api.h"

#include <string>
#include <vector>

struct PlatformScript {
    int mutexes_before_refusal = 0;
    bool file_creation_succeeds = true;
    DWORD file_error = ERROR_FILE_EXISTS;
};

struct PlatformCall {
    std::string operation;
    std::string detail;  // arguments worth checking, as text
};

inline bool operator==(const PlatformCall& a, const PlatformCall& b) {
    return a.operation == b.operation && a.detail == b.detail;
}

// The handle the stand-in gives out for a created file.
extern void* const scripted_file_handle;

void reset_platform(const PlatformScript& script);
const std::vector<PlatformCall>& platform_calls();
