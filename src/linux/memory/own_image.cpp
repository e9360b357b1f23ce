#include "own_image.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

bool is_vdso(const dl_phdr_info* info) {
    return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr;
}

// Calls `advise` for each loaded segment of `info` that holds file bytes,
// with the page size.
template <typename Advise>
void for_each_file_segment(const dl_phdr_info* info, Advise advise) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_filesz != 0) {
            advise(segment, info->dlpi_addr + segment.p_vaddr, page);
        }
    }
}

// Whether the loader may have written into the object's read-only
// segments: their pages are then its own copies, not the file's.
bool has_text_relocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_DYNAMIC) {
            continue;
        }
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL ||
                (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
                return true;
            }
        }
    }
    return false;
}

int read_object_page_by_page(dl_phdr_info* info, size_t, void*) {
    if (!is_vdso(info)) {  // the kernel's own, not read from a file
        for_each_file_segment(info, [](const ElfW(Phdr) & segment, uintptr_t at, uintptr_t page) {
            const uintptr_t start = at & ~(page - 1);
            const uintptr_t end = (at + segment.p_filesz + page - 1) & ~(page - 1);
            (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
        });
    }
    return 0;
}

int unmap_object(dl_phdr_info* info, size_t, void*) {
    if (is_vdso(info) || has_text_relocations(info)) {
        return 0;
    }
    for_each_file_segment(info, [](const ElfW(Phdr) & segment, uintptr_t at, uintptr_t page) {
        // Only the pages wholly inside the segment: one it shares with a
        // writable neighbour may hold that one's writes.
        const uintptr_t start = (at + page - 1) & ~(page - 1);
        const uintptr_t end = (at + segment.p_filesz) & ~(page - 1);
        if ((segment.p_flags & PF_W) == 0 && end > start) {
            (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
    });
    return 0;
}

}  // namespace

void read_own_image_page_by_page() {
    dl_iterate_phdr(read_object_page_by_page, nullptr);
}

void unmap_own_image() {
    dl_iterate_phdr(unmap_object, nullptr);
}
