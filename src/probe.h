#pragma once

#include <stdint.h>

// Creates and holds unnamed mutexes until one is refused (or max_mutexes
// exist), then tries to create "a.txt" with all of them still held.
// Reports on standard output and returns the exit status, always 0.
int run_probe(int32_t max_mutexes = INT32_MAX);
