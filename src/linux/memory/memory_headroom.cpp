/*
 * Turns memory figures already read into one number: how many more bytes the process may charge
 * before the tightest limit binds. kernel_traits() and counting_rules() reduce the kernel version,
 * CPU count and page size to byte bounds, which least_headroom() applies to each limited level.
 * There given_back() estimates reclaimable page cache and level_available() adds it to the room
 * under the limit; the smallest result wins, with the host compared last. No state is kept between
 * calls: the caller passes in the previous figures and the Headroom computed from them, and the
 * two must belong together.
 */
#include "memory_headroom.h"

#include <unistd.h>

#include <algorithm>

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a count of CPUs and bytes
KernelTraits kernel_traits(KernelVersion version, int cpus, int64_t page_bytes) {
    KernelTraits traits;
    // The floors here and on the CPU count also absorb the -1 sysconf() returns on failure, so no
    // product built from these traits turns zero or negative.
    traits.page_bytes = std::max<int64_t>(page_bytes, 4096);
    traits.charge_batch_pages = at_least(version, 6, 1) ? 64 : 32;
    traits.cpus = std::max(cpus, 1);
    traits.flushes_whole = at_least(version, 5, 13);
    return traits;
}

// Counts configured processors, so CPUs that are offline now still widen the bounds.
KernelTraits this_kernel() {
    return kernel_traits(running_kernel_version(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)),
                         sysconf(_SC_PAGESIZE));
}

// With 64 pages a batch, 8 CPUs and 4096-byte pages this is 64 * 8 * 4096 bytes, or 2 MiB.
int64_t statistics_lag(const KernelTraits& kernel) {
    return held_product(held_product(kernel.charge_batch_pages, kernel.cpus), kernel.page_bytes);
}

CountingRules counting_rules(const KernelTraits& kernel) {
    CountingRules rules;
    rules.changes_show_flushes = kernel.flushes_whole;
    rules.lag = statistics_lag(kernel);
    rules.batch_bytes = held_product(kernel.charge_batch_pages, kernel.page_bytes);
    rules.all_batches_bytes = held_product(rules.batch_bytes, kernel.cpus);
    return rules;
}

int64_t charged_ahead(const LevelFigures& level, const CountingRules& rules) {
    if (!level.has_stat || !level.has_kernel) {
        return 0;
    }
    // Statistics can also show more than the usage; the difference is then negative and the clamp
    // makes it 0.
    const int64_t shown = level.cache.total + level.anon + level.kernel;
    return std::clamp<int64_t>(level.usage - shown, 0, rules.all_batches_bytes);
}

int64_t given_back(const LevelFigures& level, const CountingRules& rules) {
    if (!level.has_stat) {
        return 0;
    }
    const PageCacheFigures& cache = level.cache;
    // Each figure is held to figure_max, so their sum is held here too.
    const int64_t listed =
        cache.inactive >= figure_max - cache.active ? figure_max : cache.inactive + cache.active;
    // The lists may add up to more than the cache total, so the smaller of the two is taken.
    const int64_t file_pages = std::min(listed, cache.total);
    // Alone, the mapped pages less the process's untouched ones; but never
    // less than those it touched, as far as the figure has them.
    int64_t kept_mapped = cache.mapped;
    if (const std::optional<OwnFilePages>& own = rules.own_file_pages) {
        const int64_t touched = own->resident - own->unreferenced;
        // With 100 mapped, 90 resident and 70 unreferenced, 20 are touched and max(30, 20) keeps
        // 30. With only 50 mapped, the subtraction gives -20 and the touched 20 are kept instead.
        kept_mapped = std::max(cache.mapped - own->unreferenced, std::min(cache.mapped, touched));
    }
    const int64_t reclaimable = file_pages - kept_mapped - level.protected_by_children - rules.lag;
    // std::clamp needs its lower bound no greater than its upper, so the usage must not be
    // negative.
    return std::clamp<int64_t>(reclaimable, 0, level.usage);
}

int64_t level_available(const LevelFigures& level, int64_t given) {
    // The result is negative where the usage already exceeds the limit by more than what is given
    // back.
    int64_t available = least_limit(level) - level.usage;
    if (level.memory_and_swap_limit < figure_max) {
        available = std::min(available, level.memory_and_swap_limit - level.memory_and_swap_usage);
    }
    // Added once, after the tighter limit is chosen: rooms of 10 and 5 with 20 given back leave
    // 25.
    return available + given;
}

int64_t host_floor_bytes(int64_t memory_total) {
    // The two meet at 8 GiB; a 16 GiB host keeps 256 MiB.
    return std::max<int64_t>(int64_t{128} << 20, memory_total / 64);
}

int64_t host_available(const HostFigures& host, int64_t smallest_limit) {
    // figure_max means no limit was found, so the total can't be a container's. The order matters
    // too: the difference is taken only once the total is known not to exceed the limit.
    const bool containers_view = smallest_limit < figure_max && host.total <= smallest_limit &&
                                 smallest_limit - host.total < (int64_t{1} << 20);
    return containers_view ? host.available : host.available - host_floor_bytes(host.total);
}

std::optional<Headroom> least_headroom(const MemoryFigures& now, const MemoryFigures* last,
                                       const Headroom* last_headroom,
                                       const CountingRules& common_rules, int64_t charged_since) {
    Headroom headroom;
    std::optional<int64_t> least;
    int64_t smallest_limit = figure_max;
    // Lowers the running minimum. The fields describing the binding level are compared against the
    // old minimum, so they must be set before this is called.
    const auto take = [&least](int64_t available) {
        least = least ? std::min(*least, available) : available;
    };
    // Earlier figures are matched by index alone, so they are used only where the group count and
    // the hierarchy count agree; the level count is checked per hierarchy below.
    const bool same_shape = last != nullptr && last_headroom != nullptr &&
                            last->groups_found == now.groups_found &&
                            last->hierarchies.size() == now.hierarchies.size();
    for (size_t h = 0; h < now.hierarchies.size(); ++h) {
        const HierarchyFigures& hierarchy = now.hierarchies[h];
        // Unlimited levels keep their 0 here, so the indices still line up at the next reading.
        headroom.given_back.emplace_back(hierarchy.levels.size(), 0);
        const bool levels_match =
            same_shape && last->hierarchies[h].levels.size() == hierarchy.levels.size();
        int64_t least_visible = figure_max;
        for (size_t i = 0; i < hierarchy.levels.size(); ++i) {
            const LevelFigures& level = hierarchy.levels[i];
            if (!is_limited(level)) {
                continue;
            }
            CountingRules rules = common_rules;
            if (level.only_this_process) {
                rules.own_file_pages = now.own_file_pages;
            }
            least_visible = std::min(least_visible, least_limit(level));
            // What the kernel took since the last reading: the usage grew
            // by less than the process charged. What that reading gave
            // back, less that, is carried.
            int64_t took = 0;
            int64_t carried = 0;
            const LevelFigures* before = levels_match ? &last->hierarchies[h].levels[i] : nullptr;
            if (before != nullptr) {
                // If the usage was 500, 40 were charged since and it is now 510, the kernel took
                // 30; of 100 given back before, 70 are carried.
                took = std::max<int64_t>(0, before->usage + charged_since - level.usage);
                carried = std::max<int64_t>(0, last_headroom->given_back[h][i] - took);
            }
            CountingRules unlagged = rules;
            unlagged.lag = 0;
            int64_t given = 0;
            if (!level.has_stat) {
                // Without a matching earlier level this is 0, so nothing is counted as given back.
                given = carried;  // a quick reading
            } else if (before == nullptr || !before->has_stat) {
                // No earlier statistics to compare with, so the full lag is subtracted.
                given = given_back(level, rules);
            } else if (rules.changes_show_flushes && level.stat_digest != before->stat_digest) {
                // Flushed since the last reading: the kernel's word. (What
                // the usage shows taken since is no measure here: where
                // another process churns page cache, the flush shows most
                // of it already.)
                given = given_back(level, unlagged);
            } else {
                // Not flushed since: as stale as they were then. The usage,
                // which is exact, bounds them.
                given = std::min(given_back(level, unlagged), carried);
            }
            headroom.counts_page_cache = headroom.counts_page_cache || given > 0;
            const bool leaning = !level.has_stat && levels_match && given > 0;
            headroom.given_back[h][i] = given;
            smallest_limit = std::min(smallest_limit, least_limit(level));
            const int64_t available = level_available(level, given);
            // Strictly less, so on a tie the level met first stays the one reported.
            if (!least || available < *least) {
                headroom.leans_on_earlier_statistics = leaning;
                headroom.charged_ahead = charged_ahead(level, rules);
                headroom.bound_hierarchy = static_cast<int>(h);
                headroom.bound_level = static_cast<int>(i);
                headroom.usage = level.usage;
                headroom.counter_room = level_available(level, 0);
            }
            take(available);
        }
        // Version 1 names a limit above what is mounted, whose usage is at
        // least the topmost level's.
        const LevelFigures& own = hierarchy.levels.front();
        const LevelFigures& top = hierarchy.levels.back();
        // A limit equal to a visible level's was already handled in the loop. No page cache is
        // added for one above, as its statistics aren't among the levels.
        if (own.hierarchical_limit < least_visible) {
            smallest_limit = std::min(smallest_limit, own.hierarchical_limit);
            if (!least || own.hierarchical_limit - top.usage < *least) {
                headroom.leans_on_earlier_statistics = false;
                headroom.charged_ahead = 0;
                headroom.bound_hierarchy = headroom.bound_level = -1;
                headroom.counter_room = own.hierarchical_limit - top.usage;
            }
            take(own.hierarchical_limit - top.usage);
        }
    }
    if (now.host) {
        // Must follow the loop: telling a container's view from the host's needs the final
        // smallest limit.
        const int64_t host = host_available(*now.host, smallest_limit);
        headroom.host_bound = !least || host < *least;
        if (headroom.host_bound) {
            headroom.leans_on_earlier_statistics = false;
            headroom.charged_ahead = 0;
            headroom.bound_hierarchy = headroom.bound_level = -1;
            headroom.counter_room = host;
        }
        take(host);
    } else if (now.host_read && last_headroom != nullptr && last_headroom->host_bound) {
        return std::nullopt;
    }
    // No limited level and no host figure: there is nothing to measure against.
    if (!least) {
        return std::nullopt;
    }
    headroom.available = *least;
    headroom.smallest_limit = smallest_limit;
    headroom.groups_found = now.groups_found;
    return headroom;
}
