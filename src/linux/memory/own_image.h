#pragma once

#include <stdint.h>

#include <optional>

// The program's own file-backed pages (its code and data, and a dynamically
// linked build's libraries') are page cache, charged to the group that
// first reads them. What the run does not map, the kernel may take back,
// and the figures count it so (docs/memory-guard.md); a page taken that
// the end of the run needs is read again then. From this call on, such a
// page is read alone: not with the read-ahead window around it, which
// could cost the group more than the end of the run keeps for itself.
// Recent kernels read ahead around executable code all the same, at no
// risk of a kill (docs/memory-guard.md).
void read_own_image_page_by_page();

// Unmaps the image's pages that no write has touched: those of the
// segments mapped read-only, in objects without text relocations, that
// /proc/self/pagemap shows to be the file's (not a debugger's or a probe's
// private copy). They stay in the page cache; the run maps again, at its
// next touch, what it uses, and the rest is page cache that nothing maps,
// which the kernel may take back and the figures count so
// (docs/memory-guard.md). Takes one descriptor for a moment.
void unmap_own_image();

// Clears the referenced marks of every page the process maps, as the
// kernel's reclaim does when it scans them: from here on, a page shows
// referenced again only once the run touches it (/proc/self/clear_refs).
// False where they could not be cleared. Takes one descriptor for a
// moment.
bool forget_own_page_references();

// The file pages the process maps, and of them those it has not touched.
struct OwnFilePages {
    int64_t resident = 0;
    int64_t unreferenced = 0;
};

// The file pages the process maps, in bytes, and of them those it has not
// touched since the last forget_own_page_references(): what the kernel's
// reclaim would find unreferenced, unmap and take. At most that: the
// anonymous pages touched since are taken off too, as
// /proc/self/smaps_rollup does not tell them apart. Nothing where that is
// not known to be what reclaim sees: where the kernel's files do not
// describe this process (an emulator's own), where reclaim flushes the
// marks it clears (not x86), or where the image's page cache is not known
// to be in single pages (/proc/kpageflags, for CAP_SYS_ADMIN alone). Takes
// one descriptor at a time.
std::optional<OwnFilePages> own_file_pages();
// The same figures as smaps_rollup shows them, whether or not reclaim goes
// by the same marks; nothing only for an emulator.
std::optional<OwnFilePages> own_file_pages_shown();
