#pragma once

#include "cgroup_levels.h"
#include "kernel_files.h"

#include <stdint.h>

#include <optional>
#include <string_view>
#include <vector>

// What a memory cgroup level, or the host, has left for this process: how
// much more the kernel lets it charge before it kills, or (version 2's
// memory.high) holds its charges back for seconds at a time.

// One level's figures. A level with no limit at all reads `absent`.
struct LevelReading {
    ReadStatus status = ReadStatus::failed;
    int64_t limit = 0;
    int64_t usage = 0;
    // What the kernel gives back before it kills: the clean inactive page
    // cache it reclaims. Not the pages charged ahead on each CPU, which the
    // usage counts too: the kernel drains other CPUs' asynchronously, and
    // in a group warmed on every CPU a plain loop was measured killed with
    // 40 % of them still held, and the guard killed with a third of them
    // counted as given back.
    int64_t given_back = 0;
    // Version 1's smallest limit over every ancestor, those above what is
    // mounted among them; figure_max where not read.
    int64_t hierarchical_limit = figure_max;
};

inline int64_t available_of(const LevelReading& reading) {
    return reading.limit - reading.usage + reading.given_back;
}

struct LevelContext {
    // How far a group's lazily updated statistics can lag behind: the
    // kernel flushes them once 64 pages a CPU have changed. Below 0: this
    // machine's, found when first needed.
    int64_t statistics_lag_bound = -1;
    // Page cache that is not to be counted as given back: the program's own.
    int64_t kept_file_bytes = 0;
    // Where the limit less the usage is at least this, nothing more is read.
    int64_t enough = figure_max;
    // Version 1 below a limit that is not mounted: every level's usage is
    // read, limited or not, and the own level's memory.stat for its
    // hierarchical_memory_limit, whatever the figures show.
    bool wants_usage = false;
    bool wants_hierarchical_limit = false;
};

// Version 2: the lower of memory.max and memory.high, and memory.current.
// Version 1: memory.limit_in_bytes and memory.usage_in_bytes. Then, unless
// that alone shows `enough`, memory.stat: its clean inactive file pages,
// less the lag bound and the kept bytes, and no more than the file pages
// or the usage, count as given back.
LevelReading read_cgroup_level(std::string_view level, bool unified, const LevelContext& context);

// What the host keeps out of the probe's reach: 1/64 of the memory, at
// least 128 MiB.
int64_t host_floor_bytes(int64_t memory_total);

// MemAvailable from the text of /proc/meminfo, less the floor where the
// file is the host's own. A view of /proc that shows a container's limit
// as its memory (MemTotal the smallest limit found, to the kilobyte) keeps
// no floor from it; a limit above the host's memory leaves the host's
// figures, and their floor, as they are. Nothing where the fields are
// missing.
std::optional<int64_t> host_available(std::string_view meminfo, int64_t smallest_limit);

// The "some" total, in microseconds, of a pressure file's text.
std::optional<int64_t> pressure_total_microseconds(std::string_view pressure);

struct MemorySources {
    CgroupSources cgroups;
    const char* meminfo = "/proc/meminfo";
    const char* host_pressure = "/proc/pressure/memory";
    int64_t statistics_lag_bound = -1;  // as in LevelContext
    int64_t kept_file_bytes = 0;
};

// This process's readings, taken by the memory guard. A reading that is
// not whole (a file that could not be read, groups not yet found) is
// unknown: nothing.
class MemoryReader {
public:
    explicit MemoryReader(MemorySources sources);

    // The least available over every level and the host.
    std::optional<int64_t> full_reading(int64_t enough);
    // The same from the level that bound at the last full reading alone,
    // from its limit and usage: nothing where that was the host, or none.
    std::optional<int64_t> quick_reading();
    // How long this process's group (its deepest version 2 level), or
    // where it has none the whole host, has had tasks waiting on memory.
    std::optional<int64_t> stall_microseconds();
    // Page cache of the program's own, from now on never counted as given
    // back.
    void keep_file_bytes(int64_t bytes) { sources_.kept_file_bytes = bytes; }

private:
    struct Binding {
        size_t hierarchy = 0;
        size_t level = 0;
        int64_t usage = 0;
        int64_t given_back = 0;
    };

    MemorySources sources_;
    std::optional<std::vector<CgroupHierarchy>> hierarchies_;
    std::optional<Binding> binding_;
    bool host_bound_ = false;  // the host's figure was the least
};

// The figures for this process, read by the memory guard.
MemorySources this_process_sources();
