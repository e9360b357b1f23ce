#pragma once

#include "win32_api.h"

// What creating `name` anew meets when the descriptor table is full, as
// Windows would answer: there the file system answers first and the handle
// table last. The file system is asked by creating the name with mknodat,
// which takes no descriptor: where that works, the name is unlinked at once
// and the answer is ERROR_NO_SYSTEM_RESOURCES, since only the table
// refused; otherwise it is the file system's own error, as open would have
// given it. Where mknodat itself is not to be had (unsupported, or refused
// by a sandbox's policy), the answer is predicted instead, without creating
// anything.
DWORD file_system_answer_for_create_new(LPCSTR name);

// ERROR_SUCCESS when the directory `name` would be made in is there, else
// what looking at it meets: ERROR_PATH_NOT_FOUND when it is gone or has
// been removed. Takes no descriptor.
DWORD directory_error_for(LPCSTR name);

// The prediction: ERROR_PATH_NOT_FOUND when the directory is gone,
// ERROR_FILE_EXISTS when the name exists as anything at all,
// ERROR_ACCESS_DENIED when the directory may not be written, ERROR_DISK_FULL
// when its file system has no inode left, and otherwise
// ERROR_NO_SYSTEM_RESOURCES. Nothing is opened or created. It cannot know
// what only the file system decides: a pseudo file system such as /proc or
// /sys, which makes no files even for root, is taken for a writable one.
DWORD predicted_answer_for_create_new(LPCSTR name);
