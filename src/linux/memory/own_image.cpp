/*
 * Walks every loaded object and advises random access on its file-backed segments, leaving their
 * contents untouched.
 */
#include "own_image.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

int read_object_page_by_page(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr) {
        return 0;  // the kernel's own, not read from a file
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        // madvise needs a page-aligned start: with 4096-byte pages, bytes 0x1234 to 0x2100 become
        // 0x1000 to 0x3000.
        const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const uintptr_t end =
            (info->dlpi_addr + segment.p_vaddr + segment.p_filesz + page - 1) & ~(page - 1);
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
    }
    // Zero keeps dl_iterate_phdr going; anything else would leave the remaining objects unadvised.
    return 0;
}

}  // namespace

void read_own_image_page_by_page() {
    dl_iterate_phdr(read_object_page_by_page, nullptr);
}
