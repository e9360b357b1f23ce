#include "own_image.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

// Without read-ahead, which would go on past the segment into the rest of
// the file (its symbols and debugging data), and charge that too.
void read_in(uintptr_t start, uintptr_t end, uintptr_t page) {
    void* const at = reinterpret_cast<void*>(start);
    const size_t length = end - start;
    (void)madvise(at, length, MADV_RANDOM);
    if (madvise(at, length, MADV_POPULATE_READ) != 0) {
        for (uintptr_t address = start; address < end; address += page) {
            (void)*reinterpret_cast<const volatile char*>(address);
        }
    }
    (void)madvise(at, length, MADV_NORMAL);
}

int read_in_object(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr) {
        return 0;  // the kernel's own, not read from a file
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const uintptr_t end =
            (info->dlpi_addr + segment.p_vaddr + segment.p_filesz + page - 1) & ~(page - 1);
        read_in(start, end, page);
    }
    return 0;
}

}  // namespace

void read_in_own_image() {
    dl_iterate_phdr(read_in_object, nullptr);
}
