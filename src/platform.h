// The platform operations the probe calls, under their Windows names.
// On Windows they are the real ones; elsewhere our own layer provides them.
#pragma once

// <stdio.h> comes first so that on MinGW (built with __USE_MINGW_ANSI_STDIO=0)
// printf and puts are the C runtime's own, before any C++ header can switch
// them to MinGW's replacements.
#include <stdio.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "linux/win32_api.h"
#endif
