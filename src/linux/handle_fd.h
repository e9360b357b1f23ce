#pragma once

#include "win32_api.h"

// A handle is a descriptor plus one, so that descriptor 0 never looks like
// the null handle and no descriptor looks like INVALID_HANDLE_VALUE.
HANDLE handle_from_fd(int fd);

// The descriptor behind `handle`, or -1 when it is not one of ours.
int fd_from_handle(HANDLE handle);
