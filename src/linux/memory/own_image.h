#pragma once

// The program's own file-backed pages (its code and data, and a dynamically
// linked build's libraries') are page cache, charged to the group that
// first reads them. Read in and mapped, all of them, once memory is short,
// they show in the group's mapped file pages wherever they are charged to
// it, and none is counted as given back (docs/memory-guard.md); nothing of
// the program's is then left to be read in, and charged, as the run ends.
void read_in_own_image();
