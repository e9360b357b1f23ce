#pragma once

#include <stdint.h>

// What the kernel allocates when a process's descriptor table grows: the
// table starts with a word's bits of slots (64, or 32 on a 32-bit kernel)
// and, when a descriptor past its end is taken, is replaced by one of a
// power of two times 1024 bytes of pointers, at least twice as large: on a
// 64-bit kernel at 64, 128, 256 and each power of two after; on a 32-bit
// one straight from 32 to 256, then at each power of two. The old table is
// freed only later, so the whole new one is counted. A 32-bit program may
// run on either kernel, and foresees both.

// The bytes allocated when descriptor `slot` is taken, or 0 where the
// table already has room for it.
int64_t table_growth_bytes(int slot);

// The growth at every slot from `first` to `last`, both included.
int64_t table_growth_between(int first, int last);

// The first slot after `slot` at which the table grows.
int64_t next_table_growth_after(int64_t slot);
