#pragma once

#include "cgroup_levels.h"
#include "kernel_files.h"
#include "own_image.h"

#include <stdint.h>

#include <optional>
#include <string_view>
#include <vector>

// The kernel's memory figures for this process, as the kernel gives them:
// every level of every memory cgroup that bounds it, and the host. Nothing
// here weighs a figure or keeps one from call to call; what each counts for
// is decided in memory_headroom.h. docs/memory-guard.md has the table of the
// files read and what each is used for.

// A level's page cache as its memory.stat splits it (version 1's total_*
// lines, which count the level's descendants too).
struct PageCacheFigures {
    int64_t total = 0;  // shared memory too, which is on neither list
    int64_t inactive = 0;
    int64_t active = 0;
    int64_t dirty = 0;
    int64_t writeback = 0;
    int64_t mapped = 0;
};

struct LevelFigures {
    // The limits: version 2's memory.max and memory.high, version 1's
    // memory.limit_in_bytes; figure_max where there is none.
    int64_t max = figure_max;
    int64_t high = figure_max;
    // Version 1's memory.memsw.limit_in_bytes and its usage: memory and
    // swap together. figure_max where swap is not accounted.
    int64_t memory_and_swap_limit = figure_max;
    int64_t memory_and_swap_usage = 0;
    // Read where some limit binds here, or where the decision asks for it.
    bool has_usage = false;
    int64_t usage = 0;
    // memory.stat, where it was asked for and could be read.
    bool has_stat = false;
    PageCacheFigures cache;
    // A digest of the whole memory.stat text: the kernel changes it only
    // where it folds its CPUs' changes in (memory_headroom.h).
    uint64_t stat_digest = 0;
    // What the statistics show charged besides the page cache: anonymous
    // memory and the kernel's own (version 2's "kernel", version 1's
    // memory.kmem.usage_in_bytes). The usage less this and the cache is
    // what the CPUs have charged ahead, and the statistics' lag.
    bool has_kernel = false;
    int64_t anon = 0;
    int64_t kernel = 0;
    // Version 1's smallest limit over every ancestor, mounted or not.
    int64_t hierarchical_limit = figure_max;
    // Version 2: the page cache this level's children keep out of its
    // reclaim (memory.min, as far as each child uses it).
    int64_t protected_by_children = 0;
    // No other process is in this level's group or any group below it:
    // the file pages mapped there that this process has not touched are
    // its own, and reclaim takes them (read with the statistics, where a
    // limit binds).
    bool only_this_process = false;
};

inline int64_t least_limit(const LevelFigures& level) {
    return level.max < level.high ? level.max : level.high;
}

inline bool is_limited(const LevelFigures& level) {
    return least_limit(level) < figure_max || level.memory_and_swap_limit < figure_max;
}

struct HierarchyFigures {
    bool unified = false;
    bool has_unseen_ancestors = false;
    std::vector<LevelFigures> levels;  // the own group first
};

struct HostFigures {
    int64_t total = 0;
    int64_t available = 0;
    int64_t swap_total = 0;  // SwapTotal; 0 where it is not given
};

// How much to read. The limits and usages are cheap (a small file or two
// a level); /proc/meminfo less so, memory.stat and the children's
// protection least. Memory and swap together are read with the statistics:
// that limit is never below the memory limit, and binds only where memory
// is short and swap in use.
enum class FigureDepth { limits, limits_and_host, everything };

struct FigurePaths {
    const char* meminfo = "/proc/meminfo";
};

struct MemoryFigures {
    // Which finding of the process's groups these levels are from: a new
    // one each time its membership was seen to change.
    int groups_found = 0;
    std::vector<HierarchyFigures> hierarchies;
    // Nothing where /proc/meminfo was not read (at FigureDepth::limits) or
    // could not be (a missing field, a FIFO): the groups' figures stand.
    bool host_read = false;
    std::optional<HostFigures> host;
    // The file pages this process maps, and those it has not touched since
    // it last cleared their referenced marks (own_image.h); read with the
    // statistics, where the kernel's files describe this process.
    std::optional<OwnFilePages> own_file_pages;
};

// Every level of `hierarchies`, or nothing where one level's file that was
// there could not be read: a limit may then be there, unseen.
std::optional<MemoryFigures> read_memory_figures(const std::vector<CgroupHierarchy>& hierarchies,
                                                 FigureDepth depth, const FigurePaths& paths = {});

// One level's figures; `wants_usage` reads the usage even with no limit
// here (version 1 under a limit that is not mounted).
std::optional<LevelFigures> read_level_figures(std::string_view level, bool unified,
                                               FigureDepth depth, bool wants_usage);

// MemTotal, MemAvailable and SwapTotal from the text of /proc/meminfo.
std::optional<HostFigures> host_figures(std::string_view meminfo);

// The "some" total, in microseconds, of a pressure file's text.
std::optional<int64_t> pressure_total_microseconds(std::string_view pressure);

// How long this process's group (its deepest version 2 level below the
// root) has had tasks waiting on memory, in microseconds; nothing where
// there is no such group. The host's /proc/pressure/memory counts every
// task's waits, anywhere, and says nothing of this group.
std::optional<int64_t> group_stall_microseconds(const std::vector<CgroupHierarchy>& hierarchies);

// The pages the kernel took back from a group's own and read in again
// since it began (its workingset refaults), from the text of its
// memory.stat; nothing where the kernel does not give them.
std::optional<int64_t> refaulted_pages(std::string_view stat);

// The refaults of this process's own group, the first of its hierarchies
// with a memory.stat below the root; nothing where there is no such group:
// the root's are the whole host's.
std::optional<int64_t> group_refaulted_pages(const std::vector<CgroupHierarchy>& hierarchies);
