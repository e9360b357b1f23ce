#include "memory_figures.h"

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace {

// Must exceed the longest single-value or pressure file: read_small_file reports one that does not
// fit as failed, not cut short.
constexpr size_t small_file_bytes = 256;
// memory.stat and /proc/meminfo are a few kilobytes.
constexpr size_t stat_file_bytes = 16384;

// A file of up to stat_file_bytes, read whole into a buffer from the heap,
// for the reason LineReader's is (kernel_files.h).
struct HeapText {
    // The text in `file` points into this buffer, so the two must stay together. Moving the struct
    // hands over the pointer and leaves the characters in place.
    std::unique_ptr<char[]> buffer;
    SmallFile file;
};

HeapText read_statistics_file(const char* path) {
    // If the allocation fails, nothing is thrown: `file` keeps its default status, failed, and
    // callers treat it like an unreadable file.
    HeapText read{std::unique_ptr<char[]>(new (std::nothrow) char[stat_file_bytes]), {}};
    if (read.buffer) {
        read.file = read_small_file(path, read.buffer.get(), stat_file_bytes);
    }
    return read;
}

// A level with more children than this is a host's, not a container's:
// the protection of the rest is not looked for.
constexpr int max_children_read = 256;

// The default is a failure, so returning an empty Count means unknown, not zero.
struct Count {
    ReadStatus status = ReadStatus::failed;
    int64_t value = 0;
};

// A limit may read "max"; a usage may not.
enum class Figure { limit, usage };

// A level's own figures are read at every quick reading, and may stay open
// (kernel_files.h); its children's are not.
Count read_count(std::string_view level, const char* file, Figure figure,
                 KeepOpen may_stay_open = KeepOpen::may) {
    char path[PATH_MAX];
    char text[small_file_bytes];
    // A path that cannot be built is failed rather than absent; read_limit would take absent for
    // "no limit".
    if (!level_file_path(level, file, path)) {
        return {};
    }
    const SmallFile read = read_small_file(path, text, sizeof text, may_stay_open);
    if (read.status != ReadStatus::ok) {
        return {read.status, 0};
    }
    // "max" becomes figure_max, the same value read_limit gives an absent file, so is_limited
    // treats both as unlimited.
    if (figure == Figure::limit && read.text.substr(0, 3) == "max") {
        return {ReadStatus::ok, figure_max};
    }
    const std::optional<int64_t> value = parse_count(read.text);
    // Text that does not start with a number is a failure. This is also where a usage reading
    // "max" ends up.
    return value ? Count{ReadStatus::ok, *value} : Count{};
}

// A limit file: absent is no limit, a failed read leaves the level unknown.
bool read_limit(std::string_view level, const char* file, int64_t& limit) {
    // On failure `limit` is left untouched and the caller must give up on the level. A file that
    // is absent succeeds with figure_max.
    const Count count = read_count(level, file, Figure::limit);
    if (count.status == ReadStatus::failed) {
        return false;
    }
    limit = count.status == ReadStatus::ok ? count.value : figure_max;
    return true;
}

int64_t& cache_field(LevelFigures& level, int64_t PageCacheFigures::*field) {
    return level.cache.*field;
}

// Each "name value" line of a memory.stat text, split at its first space;
// `visit` returns false to stop.
template <typename Visit>
void for_each_stat_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const size_t space = line.find(' ');
        if (space != std::string_view::npos &&
            !visit(line.substr(0, space), line.substr(space + 1))) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// memory.stat in one pass: each line's key looked up among those wanted.
void parse_stat(std::string_view text, bool unified, LevelFigures& level) {
    struct Key {
        std::string_view name;
        int64_t* field;
    };
    const Key version2[] = {
        {"file", &cache_field(level, &PageCacheFigures::total)},
        {"inactive_file", &cache_field(level, &PageCacheFigures::inactive)},
        {"active_file", &cache_field(level, &PageCacheFigures::active)},
        {"file_dirty", &cache_field(level, &PageCacheFigures::dirty)},
        {"file_writeback", &cache_field(level, &PageCacheFigures::writeback)},
        {"file_mapped", &cache_field(level, &PageCacheFigures::mapped)},
        {"anon", &level.anon},
        {"kernel", &level.kernel},
    };
    const Key version1[] = {
        {"total_cache", &cache_field(level, &PageCacheFigures::total)},
        {"total_inactive_file", &cache_field(level, &PageCacheFigures::inactive)},
        {"total_active_file", &cache_field(level, &PageCacheFigures::active)},
        {"total_dirty", &cache_field(level, &PageCacheFigures::dirty)},
        {"total_writeback", &cache_field(level, &PageCacheFigures::writeback)},
        {"total_mapped_file", &cache_field(level, &PageCacheFigures::mapped)},
        {"total_rss", &level.anon},
        {"hierarchical_memory_limit", &level.hierarchical_limit},
    };
    const Key* const keys = unified ? version2 : version1;
    const size_t key_count = unified ? std::size(version2) : std::size(version1);
    for_each_stat_line(text, [&](std::string_view name, std::string_view value) {
        for (size_t k = 0; k < key_count; ++k) {
            if (keys[k].name == name) {
                *keys[k].field = parse_count(value).value_or(0);
                if (name == "kernel") {
                    level.has_kernel = true;
                }
            }
        }
        return true;
    });
}

// A 64-bit FNV-1a of the statistics, which the kernel changes only at a
// flush: every line but version 1's hierarchical limits, which a write of
// a limit changes at once. Two texts that differ there differ here but by
// chance.
uint64_t statistics_digest(std::string_view text) {
    uint64_t digest = 0xcbf29ce484222325u;
    for_each_stat_line(text, [&digest](std::string_view name, std::string_view value) {
        if (name.substr(0, 13) != "hierarchical_") {
            for (const std::string_view part :
                 {name, std::string_view(" "), value, std::string_view("\n")}) {
                for (const char c : part) {
                    digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
                }
            }
        }
        return true;
    });
    return digest;
}

// Version 2: what the children's memory.min keeps from this level's reclaim.
// The names of the children of `directory`, at most max_children_read of
// them; the listing is closed before any is read, as a reading takes no
// more than one descriptor at a time (its slot, whose table growth the
// guard has made room for). Nothing where they could not all be held.
std::optional<std::vector<std::string>> children_of(const std::string& directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
    std::vector<std::string> children;
    if (!listing) {
        return children;
    }
    try {
        while (const dirent* entry = readdir(listing.get())) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.') {
                continue;
            }
            if (children.size() >= static_cast<size_t>(max_children_read)) {
                break;
            }
            children.emplace_back(entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // a child left out could protect page cache
    }
    return children;
}

// What the level's children protect; nothing where that cannot be known.
std::optional<int64_t> protected_by_children(std::string_view level) {
    const std::string directory(level);
    const std::optional<std::vector<std::string>> children = children_of(directory);
    if (!children) {
        return std::nullopt;
    }
    int64_t kept = 0;
    for (const std::string& name : *children) {
        std::string child = directory;
        child += '/';
        child += name;
        const Count least = read_count(child, "memory.min", Figure::usage, KeepOpen::no);
        if (least.status != ReadStatus::ok || least.value == 0) {
            continue;
        }
        const Count used = read_count(child, "memory.current", Figure::usage, KeepOpen::no);
        kept += used.status == ReadStatus::ok ? std::min(least.value, used.value) : least.value;
        kept = std::min(kept, figure_max);
    }
    return kept;
}

}  // namespace

std::optional<LevelFigures> read_level_figures(std::string_view level, bool unified,
                                               FigureDepth depth, bool wants_usage) {
    LevelFigures figures;
    if (unified) {
        if (!read_limit(level, "memory.max", figures.max) ||
            !read_limit(level, "memory.high", figures.high)) {
            return std::nullopt;
        }
    } else if (!read_limit(level, "memory.limit_in_bytes", figures.max) ||
               (depth == FigureDepth::everything &&
                !read_limit(level, "memory.memsw.limit_in_bytes", figures.memory_and_swap_limit))) {
        return std::nullopt;
    }
    if (!is_limited(figures) && !wants_usage) {
        return figures;
    }
    const Count usage =
        read_count(level, unified ? "memory.current" : "memory.usage_in_bytes", Figure::usage);
    if (usage.status != ReadStatus::ok) {
        return std::nullopt;  // a limit without its usage says nothing
    }
    figures.has_usage = true;
    figures.usage = usage.value;
    if (figures.memory_and_swap_limit < figure_max) {
        const Count both = read_count(level, "memory.memsw.usage_in_bytes", Figure::usage);
        if (both.status != ReadStatus::ok) {
            return std::nullopt;
        }
        figures.memory_and_swap_usage = both.value;
    }
    if (depth != FigureDepth::everything) {
        return figures;
    }
    char path[PATH_MAX];
    if (level_file_path(level, "memory.stat", path)) {
        const HeapText read = read_statistics_file(path);
        const SmallFile& stat = read.file;
        if (stat.status == ReadStatus::ok) {
            figures.has_stat = true;
            figures.stat_digest = statistics_digest(stat.text);
            parse_stat(stat.text, unified, figures);
        }
    }
    if (!unified) {
        const Count kernel = read_count(level, "memory.kmem.usage_in_bytes", Figure::usage);
        figures.has_kernel = kernel.status == ReadStatus::ok;
        figures.kernel = kernel.value;
    } else if (is_limited(figures)) {
        const std::optional<int64_t> protected_below = protected_by_children(level);
        if (!protected_below) {
            return std::nullopt;
        }
        figures.protected_by_children = *protected_below;
    }
    return figures;
}

std::optional<MemoryFigures> read_memory_figures(const std::vector<CgroupHierarchy>& hierarchies,
                                                 FigureDepth depth, const FigurePaths& paths) {
    MemoryFigures figures;
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        HierarchyFigures read;
        read.unified = hierarchy.unified;
        read.has_unseen_ancestors = hierarchy.has_unseen_ancestors;
        // Version 1 under a limit that is not mounted: the topmost usage
        // counts against it, and the own level's memory.stat names it.
        const bool limit_above = !hierarchy.unified && hierarchy.has_unseen_ancestors;
        // Needs at least one level: the subtraction is unsigned and would wrap on an empty list.
        const size_t top = hierarchy.level_ends.size() - 1;
        for (size_t i = 0; i <= top; ++i) {
            if (i == top && hierarchy.top_is_root) {
                // The empty entry keeps indexes in step, so levels[i] still describes level i of
                // the hierarchy.
                read.levels.emplace_back();  // no limit, and nothing bound by it
                continue;
            }
            // The own level is read in full even at the cheapest depth, because hierarchical_limit
            // is found only in memory.stat.
            const FigureDepth level_depth = limit_above && i == 0 ? FigureDepth::everything : depth;
            std::optional<LevelFigures> level =
                read_level_figures(level_directory(hierarchy, i), hierarchy.unified, level_depth,
                                   limit_above && (i == 0 || i == top));
            if (!level) {
                return std::nullopt;
            }
            read.levels.push_back(*level);
        }
        figures.hierarchies.push_back(std::move(read));
    }
    if (depth == FigureDepth::limits) {
        return figures;
    }
    // Set before the outcome is known: host_read with an empty `host` means the read was tried and
    // gave nothing usable.
    figures.host_read = true;
    const HeapText meminfo = read_statistics_file(paths.meminfo);
    if (meminfo.file.status == ReadStatus::ok) {
        figures.host = host_figures(meminfo.file.text);
    }
    return figures;
}

// The file counts in KiB, so 2048 becomes 2097152 bytes. A missing total or available figure voids
// the result; missing swap counts as 0.
std::optional<HostFigures> host_figures(std::string_view meminfo) {
    const std::optional<int64_t> total_kib = field_value(meminfo, "MemTotal:");
    const std::optional<int64_t> available_kib = field_value(meminfo, "MemAvailable:");
    if (!total_kib || !available_kib) {
        return std::nullopt;
    }
    const int64_t swap_kib = field_value(meminfo, "SwapTotal:").value_or(0);
    return HostFigures{held_product(*total_kib, 1024), held_product(*available_kib, 1024),
                       held_product(swap_kib, 1024)};
}

std::optional<int64_t> pressure_total_microseconds(std::string_view pressure) {
    if (pressure.substr(0, 5) != "some ") {
        return std::nullopt;
    }
    // Cut to the first line, so that a total on the "full" line after it is not taken instead.
    const std::string_view line = pressure.substr(0, pressure.find('\n'));
    const size_t total = line.find(" total=");
    if (total == std::string_view::npos) {
        return std::nullopt;
    }
    // Skips the 7 characters of " total=", so "some avg10=0.00 total=1500" gives 1500.
    return parse_count(line.substr(total + 7));
}

// The first version 2 hierarchy settles the answer, whether or not its file can be read; version 1
// hierarchies are passed over.
std::optional<int64_t> group_stall_microseconds(const std::vector<CgroupHierarchy>& hierarchies) {
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        if (!hierarchy.unified) {
            continue;
        }
        // The root's pressure is the whole host's.
        const std::string_view own = level_directory(hierarchy, 0);
        // False only when the sole level is the root itself, as the own group is then the root.
        const bool below_the_root = hierarchy.level_ends.size() > 1 || !hierarchy.top_is_root;
        char path[PATH_MAX];
        char text[small_file_bytes];
        if (!below_the_root || !level_file_path(own, "memory.pressure", path)) {
            return std::nullopt;
        }
        const SmallFile read = read_small_file(path, text, sizeof text);
        return read.status == ReadStatus::ok ? pressure_total_microseconds(read.text)
                                             : std::nullopt;
    }
    return std::nullopt;
}

std::optional<int64_t> refaulted_pages(std::string_view stat) {
    // Split from 5.9 on; before, one figure. Version 1's total_ figures
    // count its children too, whose own limits are no hold of this group.
    const std::string_view keys[] = {"workingset_refault_anon", "workingset_refault_file",
                                     "workingset_refault"};
    std::optional<int64_t> pages;
    bool whole = true;
    for_each_stat_line(stat, [&](std::string_view name, std::string_view value) {
        if (std::find(std::begin(keys), std::end(keys), name) == std::end(keys)) {
            return true;
        }
        const std::optional<int64_t> count = parse_count(value);
        whole = count.has_value();
        if (whole) {
            pages = std::min(pages.value_or(0) + *count, figure_max);
        }
        return whole;
    });
    return whole ? pages : std::nullopt;
}

std::optional<int64_t> group_refaulted_pages(const std::vector<CgroupHierarchy>& hierarchies) {
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        const bool below_the_root = hierarchy.level_ends.size() > 1 || !hierarchy.top_is_root;
        char path[PATH_MAX];
        if (!below_the_root ||
            !level_file_path(level_directory(hierarchy, 0), "memory.stat", path)) {
            continue;
        }
        const HeapText read = read_statistics_file(path);
        if (read.file.status == ReadStatus::ok) {
            return refaulted_pages(read.file.text);
        }
    }
    return std::nullopt;
}
