#pragma once

#include "win32_api.h"

// What creating `name` anew would meet, found without taking a descriptor,
// for when the descriptor table is full. Windows lets the file system
// answer before the handle table is consulted, so this gives, in that
// order: ERROR_PATH_NOT_FOUND when the directory is gone, ERROR_FILE_EXISTS
// when the name exists as anything at all, ERROR_ACCESS_DENIED when the
// directory may not be written, and otherwise ERROR_NO_SYSTEM_RESOURCES:
// the file system would have allowed it, and only the table refused.
// Nothing is opened or created.
DWORD file_system_answer_for_create_new(LPCSTR name);
