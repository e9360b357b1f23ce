#pragma once

#include "win32_api.h"

// The most handles a 64-bit Windows process's table is given: 2^24 handle
// values less 2^16, 16,711,680, the per-process limit usually given for
// it. Where the descriptor limit is higher, mutexes stop there, so that no
// descriptor limit makes a run longer than Windows allows.
constexpr int windows_handle_capacity = 16711680;

// An unnamed, unowned mutex in a handle table of `capacity` slots: refused
// with ERROR_NO_SYSTEM_RESOURCES when the table is full or when memory
// would no longer be enough for the rest of the run.
HANDLE create_unnamed_mutex(int capacity);
