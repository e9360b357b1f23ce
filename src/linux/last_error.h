#pragma once

#include "win32_api.h"

// The Windows error code a user would see where Linux reports `errno_value`.
DWORD win32_error_from_errno(int errno_value);

// Records the current errno as this thread's last error.
void set_last_error_from_errno();
