/*
 * Goes through the loaded objects' PT_LOAD segments with one dl_iterate_phdr callback, which adds
 * up their page-rounded file-backed sizes and, if the Walk asks, also reads those pages in.
 */
#include "own_image.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

void fault_in(uintptr_t start, uintptr_t end, uintptr_t page) {
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ) == 0) {
        return;
    }
    // Reached on any madvise failure; the volatile read keeps the compiler from dropping a load
    // whose value goes unused.
    for (uintptr_t at = start; at < end; at += page) {
        (void)*reinterpret_cast<const volatile char*>(at);
    }
}

struct Walk {
    bool fault_in = false;
    int64_t bytes = 0;
};

int add_object(dl_phdr_info* info, size_t, void* data) {
    Walk& walk = *static_cast<Walk*>(data);
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr) {
        return 0;  // the kernel's own, not read from a file
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        // madvise needs a page-aligned start. With 4096-byte pages, address 0x1234 and 0x1000 file
        // bytes give 0x1000 to 0x3000, so 8192 bytes.
        const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const uintptr_t end =
            (info->dlpi_addr + segment.p_vaddr + segment.p_filesz + page - 1) & ~(page - 1);
        if (walk.fault_in) {
            fault_in(start, end, page);
        }
        walk.bytes += static_cast<int64_t>(end - start);
    }
    // Any other value would end the walk before the remaining objects.
    return 0;
}

}  // namespace

int64_t own_image_bytes() {
    Walk walk;
    dl_iterate_phdr(add_object, &walk);
    return walk.bytes;
}

void fault_in_own_image() {
    Walk walk;
    walk.fault_in = true;
    dl_iterate_phdr(add_object, &walk);
}
