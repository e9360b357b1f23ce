#pragma once

#include <stdint.h>

// The program's own file-backed pages (its code, its read-only data and
// its initial data, and on a dynamically linked build its libraries') are
// page cache: charged to the memory cgroup that first reads them in, and
// reclaimable by the kernel, after which they are read in again, into the
// same group, when next touched. Read in once at start, they are already
// counted by the first reading, and nothing of the program's is left to be
// read in when the run ends with memory short.
//
// Their size, which the memory guard counts as kept: never as page cache
// the kernel could give back.
int64_t own_image_bytes();

// Reads them all in (MADV_POPULATE_READ, or a touch a page where the kernel
// lacks it). Where memory is plenty for the whole run with the image
// counted on top, the guard skips this: it costs a run of a thousand
// mutexes a few per cent.
void fault_in_own_image();
