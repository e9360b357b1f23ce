#pragma once

// Levels of memory figures made in the tests, as the kernel's files would
// give them.

#include "memory_figures.h"

#include <stdint.h>

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a limit and a usage
inline LevelFigures limited_level(int64_t max, int64_t usage) {
    LevelFigures level;
    level.max = max;
    level.has_usage = true;
    level.usage = usage;
    return level;
}
