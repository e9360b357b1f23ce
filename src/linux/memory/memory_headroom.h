#pragma once

#include "memory_figures.h"

#include <stdint.h>

#include <optional>

// What the kernel's figures leave this process: how much more it may
// charge before the kernel kills it, or (version 2's memory.high) holds its
// charges back for seconds at a time. Every rule of what counts as given
// back stands here, and only here; docs/memory-guard.md gives the kernel's
// reasons and the runs that measured them.

// What the rules depend on in the running kernel.
struct KernelTraits {
    int64_t page_bytes = 4096;
    // Pages each CPU charges ahead to a group, and after which a CPU's
    // statistics call for a flush (MEMCG_CHARGE_BATCH).
    int64_t charge_batch_pages = 64;
    int cpus = 1;  // online
    // The kernel folds every CPU's changes to the statistics in at once, at
    // a flush, and only then: a memory.stat text that changed since an
    // earlier reading was flushed since it, and one that did not was not.
    bool flushes_whole = true;
};

KernelTraits kernel_traits(KernelVersion version, int cpus, int64_t page_bytes);
KernelTraits this_kernel();

// The most the statistics can lag behind the usage at a reading that has
// no earlier one to go by: a batch a CPU.
int64_t statistics_lag(const KernelTraits& kernel);

// What a reading may count on besides the limits and usages.
struct CountingRules {
    // Whether a level's statistics that changed since the last reading
    // were flushed since (KernelTraits::flushes_whole).
    bool changes_show_flushes = true;
    // The most they can lag where there is no earlier reading.
    int64_t lag = 0;
    // What one CPU charges ahead, at most.
    int64_t batch_bytes = 0;
    // What all CPUs charge ahead, at most.
    int64_t all_batches_bytes = 0;
    // Where this process is alone at and below the level, its file pages:
    // those it has not touched lately the kernel's reclaim takes, mapped or
    // not; those it has, it keeps. Set for each level by least_headroom().
    std::optional<OwnFilePages> own_file_pages;
};

CountingRules counting_rules(const KernelTraits& kernel);

// The pages the CPUs have charged ahead to `level` and not yet used: its
// usage less what its statistics show, no more than every CPU's batch.
// Never counted as given back.
int64_t charged_ahead(const LevelFigures& level, const CountingRules& rules);

// The page cache the kernel reclaims at `level` before it kills: every file
// page on either list, dirty and under writeback ones too, less the mapped
// ones but for this process's own untouched ones, less what the level's
// children protect with memory.min, less the statistics' lag; no more than
// the usage.
int64_t given_back(const LevelFigures& level, const CountingRules& rules);

// The level's headroom: its least limit less its usage (and memory and
// swap together where version 1 accounts swap), plus what it gives back.
int64_t level_available(const LevelFigures& level, int64_t given);

// What the host keeps out of the probe's reach: 1/64 of the memory, at
// least 128 MiB.
int64_t host_floor_bytes(int64_t memory_total);

// MemAvailable less the floor where the figures are the host's own. A
// view of /proc that shows a container's limit as its memory (MemTotal the
// smallest limit found, to the mebibyte) keeps no floor.
int64_t host_available(const HostFigures& host, int64_t smallest_limit);

struct Headroom {
    int64_t available = 0;
    // The least limit seen: where it moves, the headroom moved for another
    // reason than what this process charged.
    int64_t smallest_limit = figure_max;
    bool host_bound = false;  // the host's figure was the least
    // Some level's page cache counts as given back: statistics that may
    // lag show others' new page cache late there.
    bool counts_page_cache = false;
    int groups_found = 0;  // as in MemoryFigures
    // Where it bound, its given-back was carried from an earlier reading.
    bool leans_on_earlier_statistics = false;
    // Where it bound: its usage, its limit less that (nothing given back
    // counted), and what the CPUs have charged ahead.
    int64_t usage = 0;
    int64_t counter_room = figure_max;
    int64_t charged_ahead = 0;
    // Which level that is (MemoryFigures' hierarchy and level); -1 where
    // the host or a limit above every visible level bound.
    int bound_hierarchy = -1;
    int bound_level = -1;
    // Each level's given-back at this reading, hierarchy by hierarchy, for
    // the quick readings after it.
    std::vector<std::vector<int64_t>> given_back;
};

// The least headroom over every level and the host. `last` is the reading
// before, and `charged_since` what the process may have charged since, at
// the cost learned; what the kernel took since shows as a usage that grew
// by less than that, or fell. A level gives back:
// - with no statistics at this reading, no more than at `last`, less what
//   the kernel took since;
// - with statistics the same as at `last` (not flushed since), no more
//   than that either;
// - with statistics flushed since `last`, what they show;
// - with no statistics at `last` to go by, what they show less the lag.
// Where /proc/meminfo could not be read, the groups' figures stand, unless
// the host's was the least before: then nothing is known.
std::optional<Headroom> least_headroom(const MemoryFigures& now, const MemoryFigures* last,
                                       const Headroom* last_headroom,
                                       const CountingRules& common_rules, int64_t charged_since);
