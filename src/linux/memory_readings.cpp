#include "memory_readings.h"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t small_file_bytes = 256;
// memory.stat and /proc/meminfo are a few kilobytes.
constexpr size_t stat_file_bytes = 16384;

// A count from a file of one, or its status.
struct Count {
    ReadStatus status = ReadStatus::failed;
    int64_t value = 0;
};

// A limit may read "max"; a usage may not.
enum class Figure { limit, usage };

Count read_count(std::string_view level, const char* file, Figure figure = Figure::usage) {
    char path[PATH_MAX];
    char text[small_file_bytes];
    if (!level_file_path(level, file, path)) {
        return {};
    }
    const SmallFile read = read_small_file(path, text, sizeof text);
    if (read.status != ReadStatus::ok) {
        return {read.status, 0};
    }
    if (figure == Figure::limit && read.text.substr(0, 3) == "max") {
        return {ReadStatus::ok, figure_max};
    }
    const std::optional<int64_t> value = parse_count(read.text);
    return value ? Count{ReadStatus::ok, *value} : Count{};
}

const char* usage_file(bool unified) {
    return unified ? "memory.current" : "memory.usage_in_bytes";
}

// Version 2: the lower of memory.max and memory.high. Past memory.high the
// kernel holds each charge back, for up to two seconds at a time: for a
// run that must end with its report, that is a limit too. Version 1:
// memory.limit_in_bytes.
Count read_limit(std::string_view level, bool unified) {
    Count limit =
        read_count(level, unified ? "memory.max" : "memory.limit_in_bytes", Figure::limit);
    if (!unified || limit.status != ReadStatus::ok) {
        return limit;
    }
    const Count high = read_count(level, "memory.high", Figure::limit);
    if (high.status == ReadStatus::failed) {
        return high;
    }
    if (high.status == ReadStatus::ok) {
        limit.value = std::min(limit.value, high.value);
    }
    return limit;
}

int64_t stat(std::string_view text, const char* key) {
    return field_value(text, key).value_or(0);
}

// The kernel flushes a group's statistics once 64 pages a CPU have changed.
int64_t lag_bound(const LevelContext& context) {
    if (context.statistics_lag_bound >= 0) {
        return context.statistics_lag_bound;
    }
    static const int64_t bound = [] {
        const long cpus = sysconf(_SC_NPROCESSORS_CONF);
        const long page = sysconf(_SC_PAGESIZE);
        return held_product(64 * std::max(cpus, 1L), std::max(page, 4096L));
    }();
    return bound;
}

}  // namespace

LevelReading read_cgroup_level(std::string_view level, bool unified, const LevelContext& context) {
    LevelReading reading;
    const Count limit = read_limit(level, unified);
    if (limit.status != ReadStatus::ok) {
        reading.status = limit.status;  // the root of version 2 has none
        return reading;
    }
    reading.limit = limit.value;
    // Version 1 shows "no limit" as a figure just under 2^63.
    const bool limited = reading.limit < figure_max;
    if (!limited && !context.wants_usage) {
        reading.status = ReadStatus::absent;
        return reading;  // the usage matters only under a limit
    }
    const Count usage = read_count(level, usage_file(unified));
    if (usage.status != ReadStatus::ok) {
        reading.status = ReadStatus::failed;
        return reading;
    }
    reading.usage = usage.value;
    reading.status = limited ? ReadStatus::ok : ReadStatus::absent;
    const bool enough = limited && reading.limit - reading.usage >= context.enough;
    if ((enough || !limited) && !context.wants_hierarchical_limit) {
        return reading;
    }
    char path[PATH_MAX];
    char text[stat_file_bytes];
    if (!level_file_path(level, "memory.stat", path)) {
        return reading;
    }
    const SmallFile stat_file = read_small_file(path, text, sizeof text);
    if (stat_file.status != ReadStatus::ok) {
        return reading;  // nothing counted as given back
    }
    const std::string_view stats = stat_file.text;
    if (context.wants_hierarchical_limit) {
        reading.hierarchical_limit =
            field_value(stats, "hierarchical_memory_limit ").value_or(figure_max);
    }
    if (enough || !limited) {
        return reading;
    }
    const char* const inactive = unified ? "inactive_file " : "total_inactive_file ";
    const char* const cache = unified ? "file " : "total_cache ";
    const char* const dirty = unified ? "file_dirty " : "total_dirty ";
    const char* const writeback = unified ? "file_writeback " : "total_writeback ";
    const int64_t clean_inactive =
        stat(stats, inactive) - stat(stats, dirty) - stat(stats, writeback);
    const int64_t file_pages = field_value(stats, cache).value_or(clean_inactive);
    const int64_t reclaimable =
        std::max<int64_t>(0, std::min({clean_inactive, file_pages, reading.usage}) -
                                 lag_bound(context) - context.kept_file_bytes);
    reading.given_back = reclaimable;
    return reading;
}

int64_t host_floor_bytes(int64_t memory_total) {
    return std::max<int64_t>(int64_t{128} << 20, memory_total / 64);
}

std::optional<int64_t> host_available(std::string_view meminfo, int64_t smallest_limit) {
    const std::optional<int64_t> total_kib = field_value(meminfo, "MemTotal:");
    const std::optional<int64_t> available_kib = field_value(meminfo, "MemAvailable:");
    if (!total_kib || !available_kib) {
        return std::nullopt;
    }
    const int64_t total = held_product(*total_kib, 1024);
    const int64_t available = held_product(*available_kib, 1024);
    // A view of /proc made for a container shows the container's limit as
    // its total (in kB): within a mebibyte of the smallest limit found.
    const bool containers_view = smallest_limit < figure_max && total <= smallest_limit &&
                                 smallest_limit - total < (int64_t{1} << 20);
    return containers_view ? available : available - host_floor_bytes(total);
}

std::optional<int64_t> pressure_total_microseconds(std::string_view pressure) {
    if (pressure.substr(0, 5) != "some ") {
        return std::nullopt;
    }
    const std::string_view line = pressure.substr(0, pressure.find('\n'));
    const size_t total = line.find(" total=");
    if (total == std::string_view::npos) {
        return std::nullopt;
    }
    return parse_count(line.substr(total + 7));
}

MemoryReader::MemoryReader(MemorySources sources) : sources_(sources) {}

std::optional<int64_t> MemoryReader::full_reading(int64_t enough) {
    if (!hierarchies_) {
        // Kept only once found whole: until then nothing is known.
        hierarchies_ = find_memory_cgroups(sources_.cgroups);
        if (!hierarchies_) {
            return std::nullopt;
        }
    }
    LevelContext context{sources_.statistics_lag_bound, sources_.kept_file_bytes, enough, false};
    std::optional<int64_t> least;
    std::optional<Binding> binding;
    int64_t smallest_limit = figure_max;
    for (size_t h = 0; h < hierarchies_->size(); ++h) {
        const CgroupHierarchy& hierarchy = (*hierarchies_)[h];
        int64_t hierarchical_limit = figure_max;
        int64_t top_usage = 0;
        int64_t least_visible_limit = figure_max;
        for (size_t i = 0; i < hierarchy.level_ends.size(); ++i) {
            context.wants_usage = !hierarchy.unified && hierarchy.has_unseen_ancestors;
            context.wants_hierarchical_limit = i == 0 && context.wants_usage;
            const LevelReading level =
                read_cgroup_level(level_directory(hierarchy, i), hierarchy.unified, context);
            if (level.status == ReadStatus::failed) {
                return std::nullopt;  // a limit may be there, unseen
            }
            if (i == 0) {
                hierarchical_limit = level.hierarchical_limit;
            }
            top_usage = level.usage;
            if (level.status == ReadStatus::absent) {
                continue;
            }
            least_visible_limit = std::min(least_visible_limit, level.limit);
            if (!least || available_of(level) < *least) {
                least = available_of(level);
                binding = Binding{h, i, level.usage, level.given_back};
            }
        }
        smallest_limit = std::min(smallest_limit, least_visible_limit);
        // Version 1 names a limit above what is mounted, whose usage is
        // at least the topmost level's.
        if (hierarchical_limit < least_visible_limit) {
            smallest_limit = std::min(smallest_limit, hierarchical_limit);
            const int64_t above = hierarchical_limit - top_usage;
            if (!least || above < *least) {
                least = above;
                binding.reset();
            }
        }
    }
    char text[stat_file_bytes];
    const SmallFile meminfo = read_small_file(sources_.meminfo, text, sizeof text);
    if (meminfo.status == ReadStatus::failed) {
        // The host's figure hides nothing smaller unless it was the one
        // that bound: then nothing is known.
        if (host_bound_ || !least) {
            return std::nullopt;
        }
        binding_ = binding;
        return least;
    }
    if (meminfo.status == ReadStatus::ok) {
        const std::optional<int64_t> host = host_available(meminfo.text, smallest_limit);
        host_bound_ = host && (!least || *host < *least);
        if (host_bound_) {
            least = host;
            binding.reset();
        }
    }
    binding_ = binding;
    return least;
}

std::optional<int64_t> MemoryReader::quick_reading() {
    if (!binding_ || !hierarchies_) {
        return std::nullopt;
    }
    const CgroupHierarchy& hierarchy = (*hierarchies_)[binding_->hierarchy];
    const std::string_view level = level_directory(hierarchy, binding_->level);
    const Count limit = read_limit(level, hierarchy.unified);
    const Count usage = read_count(level, usage_file(hierarchy.unified));
    if (limit.status != ReadStatus::ok || usage.status != ReadStatus::ok) {
        return std::nullopt;
    }
    // What was given back at the full reading, less what the usage has
    // fallen since: that much of it the kernel has already taken.
    const int64_t fallen = std::max<int64_t>(0, binding_->usage - usage.value);
    const int64_t given_back = std::max<int64_t>(0, binding_->given_back - fallen);
    return limit.value - usage.value + given_back;
}

std::optional<int64_t> MemoryReader::stall_microseconds() {
    char path[PATH_MAX];
    char text[small_file_bytes];
    const char* file = sources_.host_pressure;
    if (hierarchies_) {
        for (const CgroupHierarchy& hierarchy : *hierarchies_) {
            if (!hierarchy.unified) {
                continue;
            }
            // The root's pressure is the whole host's; the root has no
            // memory.max, where a cgroup namespace's root does.
            const std::string_view own = level_directory(hierarchy, 0);
            const bool below_the_root =
                hierarchy.level_ends.size() > 1 || hierarchy.has_unseen_ancestors ||
                read_count(own, "memory.max", Figure::limit).status == ReadStatus::ok;
            if (below_the_root && level_file_path(own, "memory.pressure", path)) {
                file = path;
            }
        }
    }
    const SmallFile read = read_small_file(file, text, sizeof text);
    if (read.status != ReadStatus::ok) {
        return std::nullopt;
    }
    return pressure_total_microseconds(read.text);
}

MemorySources this_process_sources() {
    MemorySources sources;
    sources.cgroups.pid = static_cast<long>(getpid());
    sources.cgroups.read_use_hierarchy = kernel_may_unshare_hierarchies();
    return sources;
}
