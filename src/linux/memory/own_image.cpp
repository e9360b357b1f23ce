#include "own_image.h"

#include "kernel_files.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool is_vdso(const dl_phdr_info* info) {
    // By its address too: i386's is named linux-gate.so.1.
    const uintptr_t header = getauxval(AT_SYSINFO_EHDR);
    const auto phdr = reinterpret_cast<uintptr_t>(info->dlpi_phdr);
    return (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "vdso") != nullptr) ||
           (header != 0 && phdr >= header && phdr - header < 4096);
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

// /proc/self/pagemap: a word a page; a mapped page that is not the file's
// is a private copy (a debugger's breakpoint, a probe, code moved onto
// anonymous memory), which an unmap would lose.
constexpr uint64_t page_present = uint64_t{1} << 63;
constexpr uint64_t page_of_a_file = uint64_t{1} << 61;
constexpr size_t pages_a_read = 512;

bool is_private_copy(uint64_t entry) {
    return (entry & page_present) != 0 && (entry & page_of_a_file) == 0;
}

// The entries of `count` pages from the one at `at`; false where they
// could not all be read.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an address, a page size and a count
bool read_entries(int pagemap, uintptr_t at, uintptr_t page, uint64_t* entries, size_t count) {
    const auto offset = static_cast<off_t>(at / page * sizeof(uint64_t));
    ssize_t n = 0;
    do {
        n = pread(pagemap, entries, count * sizeof(uint64_t), offset);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(count * sizeof(uint64_t));
}

// `path` opened to read, again where a signal broke the open; -1 where it
// could not be.
int open_for_reading(const char* path) {
    int fd = -1;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Unmaps the pages of [start, end) that are absent or the file's, in runs;
// none where the map of pages cannot be read.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range and a page size
void unmap_file_pages(int pagemap, uintptr_t start, uintptr_t end, uintptr_t page) {
    uint64_t entries[pages_a_read];
    uintptr_t run_start = start;
    for (uintptr_t at = start; at < end;) {
        const size_t count =
            static_cast<size_t>(std::min<uintptr_t>((end - at) / page, pages_a_read));
        if (!read_entries(pagemap, at, page, entries, count)) {
            end = at;  // unknown from here: left as it is
            break;
        }
        for (size_t i = 0; i < count; ++i, at += page) {
            if (is_private_copy(entries[i])) {
                if (at > run_start) {
                    (void)madvise(reinterpret_cast<void*>(run_start), at - run_start,
                                  MADV_DONTNEED);
                }
                run_start = at + page;
            }
        }
    }
    if (end > run_start) {
        (void)madvise(reinterpret_cast<void*>(run_start), end - run_start, MADV_DONTNEED);
    }
}

// Written just before the map of pages is trusted: its page is a private
// copy the map must show as such.
volatile unsigned char written_page_marker = 0;

// Whether `pagemap` describes this process's own addresses, as it does on a
// kernel; an emulator of another machine's programs may show its own.
bool describes_this_address_space(int pagemap) {
    written_page_marker = static_cast<unsigned char>(written_page_marker + 1U);
    uint64_t entry = 0;
    return read_entries(pagemap, reinterpret_cast<uintptr_t>(&written_page_marker),
                        static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), &entry, 1) &&
           is_private_copy(entry);
}

// Whether /proc/self describes this process: asked once, as an emulator
// stays one for the whole run.
bool proc_self_describes_this_process() {
    static const bool describes = [] {
        const int pagemap = open_for_reading("/proc/self/pagemap");
        if (pagemap < 0) {
            return false;
        }
        const bool shown = describes_this_address_space(pagemap);
        close(pagemap);
        return shown;
    }();
    return describes;
}

// smaps_rollup is some twenty short lines.
constexpr size_t rollup_bytes = 2048;

// Up to this many of the image's mapped pages are looked up in
// /proc/kpageflags, spread over it.
constexpr size_t folio_samples = 64;
constexpr uint64_t compound_head = uint64_t{1} << 15;
constexpr uint64_t compound_tail = uint64_t{1} << 16;
constexpr uint64_t frame_number_bits = (uint64_t{1} << 55) - 1;

struct FrameSamples {
    int pagemap = -1;
    uint64_t frames[folio_samples] = {};
    size_t count = 0;
};

int sample_object_frames(dl_phdr_info* info, size_t, void* data) {
    if (is_vdso(info)) {
        return 0;
    }
    auto& samples = *static_cast<FrameSamples*>(data);
    for_each_file_segment(
        info, [&samples](const ElfW(Phdr) & segment, uintptr_t at, uintptr_t page) {
            const uintptr_t start = at & ~(page - 1);
            const uintptr_t end = (at + segment.p_filesz + page - 1) & ~(page - 1);
            // A page in every sixteen, the span fault-around maps at once.
            for (uintptr_t address = start; address < end && samples.count < folio_samples;
                 address += 16 * page) {
                uint64_t entry = 0;
                if (read_entries(samples.pagemap, address, page, &entry, 1) &&
                    (entry & page_present) != 0 && (entry & page_of_a_file) != 0 &&
                    (entry & frame_number_bits) != 0) {
                    samples.frames[samples.count++] = entry & frame_number_bits;
                }
            }
        });
    return 0;
}

// Whether the image's page cache is in single pages, as far as a sample of
// its mapped pages shows: reclaim keeps a large folio whole for one touched
// page, where smaps counts the references page by page. Known only where
// the frames may be looked up (/proc/kpageflags, for CAP_SYS_ADMIN);
// asked once, as the file system stays the same for the run.
bool image_in_single_pages() {
    static const bool single = [] {
        FrameSamples samples;
        samples.pagemap = open_for_reading("/proc/self/pagemap");
        if (samples.pagemap < 0) {
            return false;
        }
        dl_iterate_phdr(sample_object_frames, &samples);
        close(samples.pagemap);
        if (samples.count == 0) {
            return false;  // frames hidden: not known
        }
        const int flags = open_for_reading("/proc/kpageflags");
        if (flags < 0) {
            return false;
        }
        bool all_single = true;
        for (size_t i = 0; i < samples.count && all_single; ++i) {
            uint64_t word = 0;
            const auto offset = static_cast<off_t>(samples.frames[i] * sizeof word);
            all_single = pread(flags, &word, sizeof word, offset) == sizeof word &&
                         (word & (compound_head | compound_tail)) == 0;
        }
        close(flags);
        return all_single;
    }();
    return single;
}

// Whether the referenced marks smaps shows are the ones the kernel's
// reclaim goes by. On x86 both reclaim and clear_refs clear a mark without
// flushing what the CPU caches of it, so a page touched through that cache
// shows untouched to both; elsewhere reclaim flushes it (arm64), and would
// see touches the marks here miss.
constexpr bool marks_are_reclaims =
#if defined(__x86_64__) || defined(__i386__)
    true;
#else
    false;
#endif

int unmap_object(dl_phdr_info* info, size_t, void* pagemap) {
    if (is_vdso(info) || has_text_relocations(info)) {
        return 0;
    }
    const int fd = *static_cast<int*>(pagemap);
    for_each_file_segment(info, [fd](const ElfW(Phdr) & segment, uintptr_t at, uintptr_t page) {
        // Only the pages wholly inside the segment: one it shares with a
        // writable neighbour may hold that one's writes.
        const uintptr_t start = (at + page - 1) & ~(page - 1);
        const uintptr_t end = (at + segment.p_filesz) & ~(page - 1);
        if ((segment.p_flags & PF_W) == 0 && end > start) {
            unmap_file_pages(fd, start, end, page);
        }
    });
    return 0;
}

}  // namespace

void read_own_image_page_by_page() {
    dl_iterate_phdr(read_object_page_by_page, nullptr);
}

void unmap_own_image() {
    int pagemap = open_for_reading("/proc/self/pagemap");
    if (pagemap < 0) {
        return;  // no way to tell the file's pages from private copies
    }
    if (describes_this_address_space(pagemap)) {
        dl_iterate_phdr(unmap_object, &pagemap);
    }
    close(pagemap);
}

bool forget_own_page_references() {
    ReadStatus status = ReadStatus::failed;
    const int fd = open_regular_file("/proc/self/clear_refs", O_WRONLY, status);
    if (fd < 0) {
        return false;
    }
    const bool cleared = write(fd, "1", 1) == 1;  // every page, anonymous ones too
    close(fd);
    return cleared;
}

std::optional<OwnFilePages> own_file_pages() {
    if (!marks_are_reclaims || !image_in_single_pages()) {
        return std::nullopt;
    }
    return own_file_pages_shown();
}

std::optional<OwnFilePages> own_file_pages_shown() {
    if (!proc_self_describes_this_process()) {
        return std::nullopt;
    }
    char text[rollup_bytes];
    const SmallFile rollup = read_small_file("/proc/self/smaps_rollup", text, sizeof text);
    if (rollup.status != ReadStatus::ok) {
        return std::nullopt;
    }
    const std::optional<int64_t> resident_kib = field_value(rollup.text, "Rss:");
    const std::optional<int64_t> anonymous_kib = field_value(rollup.text, "Anonymous:");
    const std::optional<int64_t> referenced_kib = field_value(rollup.text, "Referenced:");
    if (!resident_kib || !anonymous_kib || !referenced_kib) {
        return std::nullopt;
    }
    const int64_t file_kib = std::max<int64_t>(0, *resident_kib - *anonymous_kib);
    const int64_t unreferenced_kib = std::clamp<int64_t>(file_kib - *referenced_kib, 0, file_kib);
    return OwnFilePages{file_kib * 1024, unreferenced_kib * 1024};
}
