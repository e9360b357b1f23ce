#pragma once

#include <stdint.h>

// Has the kernel give back to a memory cgroup's counter what its CPUs have
// charged ahead (docs/memory-guard.md, "Asking the kernel for the pages
// charged ahead"). A read-ahead of `bytes` of an unnamed file's hole: its
// pages are charged as pages the kernel may give up, which where the
// counter is full it does, without killing, once it has reclaimed and
// drained every CPU's pages charged ahead to the group (unless a drain
// for another group is under way). The file is closed at once, which
// gives its pages back, and the call waits a moment for the drains the
// kernel queued on the other CPUs. For that moment the counter is full:
// the caller makes sure that no other process charges to it.
//
// The file is made in the first of `directories` (a list ending in
// nullptr) whose filesystem reads holes into the page cache; false where
// none does, or none can hold such a file.
bool ask_kernel_to_drain_charged_ahead(const char* const* directories, int64_t bytes);

// The directories tried, most often on disk first: /var/tmp, /tmp, then
// the working directory.
extern const char* const drain_directories[];
