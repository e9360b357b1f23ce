#include "memory_guard.h"

#include "descriptor_table.h"

#include <limits.h>

#include <algorithm>

namespace {

// No descriptor costs the kernel less than its open file.
constexpr int64_t least_cost = 64;
// Four times the pages a CPU charges ahead: below this, what the readings
// show of the cost is mostly the batches it is charged in.
constexpr int64_t meaningful_use_bytes = 1 << 20;
// While readings fail, they are tried again at most this many slots apart.
constexpr int max_retry_gap = 1024;
// Where nothing was ever known, it is looked for again this often.
constexpr int unknown_look_gap = 256;
// How long a timed creation call must have slept to be a hold. The
// kernel's holds grow to seconds; a virtual CPU's accounting was seen to
// miss a hundred milliseconds of a slow call, and a page read back in
// takes milliseconds, more on a busy disk.
constexpr int64_t held_call_ms = 150;
constexpr int64_t held_after_page_read_ms = 250;
// The clock is read in whole milliseconds, at each end of a span.
constexpr int64_t clock_slack_us = 2000;

// Whether `before` and `after` measure one stretch of one thread that no
// stop of the process (a job control's, a debugger's) came into.
bool one_unstopped_stretch(const CpuTimes& before, const CpuTimes& after) {
    return before.thread == after.thread && before.continued == after.continued && !before.traced &&
           !after.traced;
}

}  // namespace

int64_t time_awake_us(const CpuTimes& before, const CpuTimes& after) {
    int64_t stolen = 0;
    if (before.cpu >= 0 && after.cpu >= 0) {
        stolen = before.cpu == after.cpu ? after.cpu_stolen_us - before.cpu_stolen_us
                                         : after.all_stolen_us - before.all_stolen_us;
    }
    return (after.ran_us - before.ran_us) + (after.waited_us - before.waited_us) + stolen;
}

MemoryGuard::MemoryGuard(MemorySource& source, int capacity, const KernelTraits& kernel)
    : source_(source), capacity_(capacity), kernel_(kernel) {}

int MemoryGuard::next_look_slot() const {
    return std::min({next_full_slot_, next_quick_slot_, next_clock_look_slot_});
}

void MemoryGuard::keep_files_while_plentiful() {
    // Each kept file holds a page of the kernel's, and a slot. Asked again
    // at each reading that shows plenty: the source stops keeping them
    // where it finds other groups.
    const bool keep = !read_statistics_ && !kept_files_closed_;
    if (keep || keeping_files_) {
        source_.keep_files_open(keep);
    }
    keeping_files_ = keep;
}

bool MemoryGuard::close_kept_files() {
    kept_files_closed_ = true;
    const bool were_kept = keeping_files_;
    keep_files_while_plentiful();
    return were_kept;
}

int64_t MemoryGuard::needed_for_the_rest(int slot) const {
    const int64_t slots = std::max<int64_t>(0, int64_t{capacity_} - slot);
    return held_product(slots, 2 * cost_estimate_) + table_growth_between(slot + 1, capacity_) +
           reserve_bytes + cost_estimate_;
}

void MemoryGuard::learn_cost(int slot, const Headroom& headroom) {
    // Pages charged ahead that the mutexes use up cost the group nothing
    // more, but they are gone all the same: the cost is learned from the
    // headroom with them.
    const int64_t left = headroom.available + headroom.charged_ahead;
    // A limit that moved, other groups, or statistics read from now on,
    // moved the headroom by more than the mutexes cost: learning starts
    // again from here, with the cost learned so far.
    const Basis basis{headroom.smallest_limit, headroom.groups_found, read_statistics_};
    const Basis& learned = learned_basis_;
    if (basis.smallest_limit != learned.smallest_limit ||
        basis.groups_found != learned.groups_found || basis.statistics != learned.statistics) {
        learned_basis_ = basis;
        first_slot_ = -1;
    }
    previous_available_ = headroom.available;
    // Where memory is short, a stretch shorter than a batch a CPU says
    // nothing of the cost: the CPUs charge the counter in batches, and the
    // statistics that show what they hold may lag as much. Learning starts
    // again there, so that near a limit on many CPUs the cost learned
    // before, or the page assumed, stands as part of the margin.
    const bool short_stretch =
        read_statistics_ && first_slot_ >= 0 &&
        int64_t{slot} - previous_slot_ < held_product(kernel_.charge_batch_pages, kernel_.cpus);
    if (first_slot_ < 0 || short_stretch) {
        first_slot_ = previous_slot_ = slot;
        first_left_ = previous_left_ = left;
        return;
    }
    // What the mutexes since a reading cost, once they have used enough for
    // the batches in which usage is read to hide little of it, and, where
    // page cache counts as given back, more than statistics that may lag
    // can be off by at either end (another process's page cache that they
    // do not show yet is no cost of the mutexes): on average since the
    // first reading, or more where the last stretch cost more.
    const int64_t meaningful =
        meaningful_use_bytes +
        (headroom.counts_page_cache ? held_product(2, statistics_lag(kernel_)) : 0);
    const auto cost_since = [slot, left, meaningful](int from_slot, int64_t from_left) {
        const int64_t used = from_left - left - table_growth_between(from_slot, slot - 1);
        return slot > from_slot && used >= meaningful
                   ? std::max<int64_t>(least_cost, used / (slot - from_slot))
                   : int64_t{0};
    };
    const int64_t average = cost_since(first_slot_, first_left_);
    const int64_t latest = cost_since(previous_slot_, previous_left_);
    if (average > 0 || latest > 0) {
        cost_estimate_ = std::max(average, latest);
        cost_learned_ = true;
    }
    previous_slot_ = slot;
    previous_left_ = left;
}

int64_t MemoryGuard::headroom(int slot, int64_t available) const {
    // Past this mutex, the next descriptor taken (the file probe's, or the
    // next reading's) must fit too, with the table growth it may cause.
    return available - reserve_bytes - cost_estimate_ - table_growth_bytes(slot + 1);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a slot and bytes
int MemoryGuard::farthest_reading_slot(int slot, int64_t headroom) const {
    // Half the headroom at the cost estimated, so that a cost up to twice
    // that cannot outrun the next reading; each growth on the way paid in
    // full. A growth that cannot be paid is not reached: the reading comes
    // just before it, and there it refuses, once.
    const int64_t step = 2 * cost_estimate_;
    int64_t left = headroom;
    int64_t slot_reached = int64_t{slot} + 1;
    while (slot_reached < capacity_) {
        const int64_t point = next_table_growth_after(slot_reached);
        const int64_t affordable = left / step;
        if (slot_reached + affordable < point) {
            slot_reached += affordable;
            break;
        }
        left -= (point - 1 - slot_reached) * step;
        slot_reached = point - 1;
        const int64_t growth =
            table_growth_bytes(static_cast<int>(std::min<int64_t>(point, INT_MAX)));
        if (left < step + growth) {
            break;
        }
        left -= step + growth;
        slot_reached = point;
    }
    return static_cast<int>(std::min<int64_t>(slot_reached, capacity_));
}

void MemoryGuard::decide(int slot, int64_t available) {
    const int64_t room = headroom(slot, available);
    allowed_ = room >= 0;
    if (!allowed_) {
        next_full_slot_ = slot;  // every further request reads again
        return;
    }
    next_full_slot_ = std::max(slot + 1, farthest_reading_slot(slot, room));
}

std::optional<Headroom> MemoryGuard::weigh(const std::optional<MemoryFigures>& figures, int slot) {
    if (!figures) {
        return std::nullopt;
    }
    // Weighed against the last full reading: what the kernel took back
    // since shows in the usage, and statistics flushed since show in their
    // text.
    const bool has_last = last_figures_.has_value();
    // Only a cost learned tells what the kernel took back; the one assumed
    // until then is far above most.
    const int64_t charged_since =
        has_last && cost_learned_ ? held_product(int64_t{slot} - last_figures_slot_, cost_estimate_)
                                  : 0;
    return least_headroom(*figures, has_last ? &*last_figures_ : nullptr,
                          has_last ? &last_headroom_ : nullptr, counting_rules(kernel_),
                          charged_since);
}

bool MemoryGuard::may_ask_for_pages_charged_ahead(int slot, const MemoryFigures& figures,
                                                  const Headroom& headroom) const {
    // Only where the statistics tell what is charged ahead, a limit binds,
    // and what is left after this mutex is under a batch: there the kernel
    // would drain them only as a charge fails, and not always in time.
    const int64_t batch_bytes = counting_rules(kernel_).batch_bytes;
    if (!read_statistics_ || headroom.bound_level < 0 || drain_asks_ >= drain_asks_max ||
        headroom.charged_ahead < batch_bytes ||
        this->headroom(slot, headroom.available) >= batch_bytes) {
        return false;
    }
    // With swap, the reclaim before the drain could swap the program's own
    // memory out, which it would need back later; unknown counts as swap.
    if (!figures.host || figures.host->swap_total > 0) {
        return false;
    }
    // Where version 1's reclaim would wait on writeback, or throttle.
    const PageCacheFigures& bound =
        figures.hierarchies[static_cast<size_t>(headroom.bound_hierarchy)]
            .levels[static_cast<size_t>(headroom.bound_level)]
            .cache;
    if (bound.dirty + bound.writeback >= batch_bytes) {
        return false;
    }
    // Past a memory.high below memory.max, on any level, a read-ahead could
    // meet no full counter, and the kernel would hold the program back for
    // going over.
    for (const HierarchyFigures& hierarchy : figures.hierarchies) {
        for (const LevelFigures& level : hierarchy.levels) {
            if (level.high < level.max) {
                return false;
            }
        }
    }
    return true;
}

void MemoryGuard::ask_for_pages_charged_ahead(int slot, std::optional<MemoryFigures>& figures,
                                              std::optional<Headroom>& headroom) {
    if (!figures || !headroom || !may_ask_for_pages_charged_ahead(slot, *figures, *headroom)) {
        return;
    }
    ++drain_asks_;
    // The read-ahead must meet a full counter: past what it holds, and past
    // a batch this CPU may hold, which a charge here uses first. It may
    // fill any level above with less room than that, and what the other
    // CPUs may charge there meanwhile, as well: no other process may be
    // below the topmost of those.
    const CountingRules rules = counting_rules(kernel_);
    const int64_t bytes = headroom->counter_room + 2 * rules.batch_bytes;
    const std::vector<LevelFigures>& levels =
        figures->hierarchies[static_cast<size_t>(headroom->bound_hierarchy)].levels;
    int filled = headroom->bound_level;
    for (size_t i = static_cast<size_t>(filled) + 1; i < levels.size(); ++i) {
        if (is_limited(levels[i]) &&
            level_available(levels[i], 0) < bytes + rules.all_batches_bytes) {
            filled = static_cast<int>(i);
        }
    }
    if (!source_.ask_kernel_to_drain_charged_ahead(headroom->bound_hierarchy, filled, bytes)) {
        return;  // not now: another process may charge there
    }
    ++readings_;
    std::optional<MemoryFigures> after = source_.figures(FigureDepth::everything);
    if (after && figures) {
        // Read just after the references were cleared, the pages would all
        // show untouched: those read before stand.
        after->own_file_pages = figures->own_file_pages;
    }
    std::optional<Headroom> weighed = weigh(after, slot);
    if (!weighed) {
        return;
    }
    // What the statistics showed charged ahead may have been another
    // process's growth they did not show yet, or the kernel was draining
    // for another group and drained nothing for this one: an ask that gave
    // back less than a batch counts twice. (The counter alone is no
    // measure: the reclaim before the drain gives back page cache too.)
    if (headroom->charged_ahead - weighed->charged_ahead < rules.batch_bytes) {
        ++drain_asks_;
    }
    figures = std::move(after);
    headroom = weighed;
}

bool MemoryGuard::alone_where_limited(const std::optional<MemoryFigures>& figures) {
    // With swap, the anonymous pages' references are the ones reclaim
    // weighs before it swaps them out: they are not cleared, and then the
    // file pages cannot be told from them.
    if (!figures || !figures->own_file_pages || !figures->host || figures->host->swap_total != 0) {
        return false;
    }
    bool limited = false;
    for (const HierarchyFigures& hierarchy : figures->hierarchies) {
        for (const LevelFigures& level : hierarchy.levels) {
            if (!is_limited(level)) {
                continue;
            }
            if (!level.only_this_process) {
                return false;
            }
            limited = true;
        }
    }
    return limited;
}

std::optional<MemoryFigures> MemoryGuard::statistics_reading() {
    std::optional<MemoryFigures> figures = source_.figures(FigureDepth::everything);
    // From here to the next such reading is one whole turn of the run: what
    // it touches shows referenced at the next. Where the references cannot
    // be cleared, the image is unmapped instead.
    forgot_references_ = alone_where_limited(figures) && source_.forget_own_page_references();
    return figures;
}

void MemoryGuard::full_reading(int slot) {
    // The reading takes a descriptor of its own for a moment: this slot,
    // whose table growth the decision before has made room for. The
    // statistics are read only where the limits and usages alone do not
    // show plenty for the whole table.
    ++readings_;
    // Until a reading is known, its files are kept as if memory were
    // plentiful, as it is in most runs: the next readings then read them
    // again, rather than open them anew. Where it shows memory short,
    // they are closed before the statistics are read. Only where the
    // files, each in a slot of its own, cannot reach a growth of the table.
    const bool first_known = !last_figures_ && !read_statistics_ &&
                             slot + kept_files_max < next_table_growth_after(slot);
    if (first_known) {
        keep_files_while_plentiful();
    }
    std::optional<MemoryFigures> figures =
        read_statistics_ ? statistics_reading() : source_.figures(FigureDepth::limits_and_host);
    std::optional<Headroom> headroom = weigh(figures, slot);
    if (!read_statistics_ && headroom && headroom->available < needed_for_the_rest(slot)) {
        // Memory is short: a page of the program's own that the kernel
        // takes back from here on costs one page to read again, no more.
        read_statistics_ = true;
        keep_files_while_plentiful();
        source_.read_own_image_page_by_page();
        // Should the reading fail, the limits and usages just read stand.
        std::optional<MemoryFigures> whole = statistics_reading();
        if (std::optional<Headroom> weighed = weigh(whole, slot)) {
            figures = std::move(whole);
            headroom = weighed;
        }
    }
    ask_for_pages_charged_ahead(slot, figures, headroom);
    // Where memory is short, what the next statistics reading counts as
    // kept of the program's own image is what the run touches from here.
    // Alone where a limit binds, the pages it has not touched show so (the
    // references forgotten at the reading); else the image is unmapped,
    // and the run maps again what it touches, with the neighbours each
    // fault maps around it.
    if (read_statistics_ && !forgot_references_) {
        source_.unmap_own_image();
    }
    last_full_ms_ = source_.now_ms();
    schedule_quick_reading(slot);
    if (headroom) {
        keep_files_while_plentiful();
        const int64_t usage_before = last_headroom_.usage;
        last_figures_ = figures;
        last_headroom_ = *headroom;
        last_figures_slot_ = slot;
        retry_gap_ = 1;
        learn_cost(slot, *headroom);
        decide(slot, headroom->available);
        use_pages_charged_ahead(slot, *headroom, usage_before);
        return;
    }
    if (first_known && keeping_files_) {
        keeping_files_ = false;  // nothing shows plenty
        source_.keep_files_open(false);
    }
    if (first_slot_ < 0) {
        // Nothing ever known: refuse nothing, and look again soon.
        allowed_ = true;
        next_full_slot_ = slot + std::min(slot + 1, unknown_look_gap);
        return;
    }
    // Unknown now, but not before: go on from the last known headroom, less
    // what the slots since may have cost, and read again soon.
    const int64_t estimate = previous_available_ -
                             held_product(int64_t{slot} - previous_slot_, cost_estimate_) -
                             table_growth_between(previous_slot_ + 1, slot);
    decide(slot, estimate);
    next_full_slot_ = std::min(next_full_slot_, slot + retry_gap_);
    retry_gap_ = std::min(retry_gap_ * 2, max_retry_gap);
}

void MemoryGuard::follow_pages_charged_ahead(int slot, const Headroom& reading,
                                             int64_t usage_before) {
    const int64_t batch = counting_rules(kernel_).batch_bytes;
    const bool known_before = usage_before > 0 && previous_reading_slot_ >= 0;
    const int64_t rose = known_before ? reading.usage - usage_before : 0;
    // What the mutexes since the last reading, and the table's growth on
    // the way, may have cost at most.
    const int64_t own_since = known_before
                                  ? held_product(slot - previous_reading_slot_, cost_estimate_) +
                                        table_growth_between(previous_reading_slot_ + 1, slot)
                                  : 0;
    // A batch or so more than that is one this CPU charged ahead: the next
    // mutexes here use it, the counter untouched, until the usage rises
    // again. More is another process's growth.
    const int64_t beyond_own = rose - own_since;
    if (reading.counter_room < batch && beyond_own >= batch / 2 &&
        beyond_own <= batch + batch / 4) {
        batch_here_ = source_.stay_on_this_cpu();
        moved_ = moved_ || batch_here_;
    } else if (rose > 0) {
        batch_here_ = false;
    }
    previous_reading_slot_ = slot;
}

void MemoryGuard::use_pages_charged_ahead(int slot, const Headroom& reading, int64_t usage_before) {
    const CountingRules rules = counting_rules(kernel_);
    follow_pages_charged_ahead(slot, reading, usage_before);
    const int64_t room =
        reading.counter_room - least_reserve_bytes - cost_estimate_ - table_growth_bytes(slot + 1);
    const bool short_by_less_than_a_batch = reading.counter_room < rules.batch_bytes;
    const bool charged_ahead_elsewhere = reading.charged_ahead >= rules.batch_bytes;
    if (!short_by_less_than_a_batch || !(charged_ahead_elsewhere || batch_here_) || room < 0 ||
        cpu_moves_ >= 4 * kernel_.cpus) {
        if (!allowed_ && moved_) {
            source_.run_on_every_cpu();
            moved_ = false;
        }
        return;
    }
    // Charged here since the last reading: nothing was left here to use.
    // Moving on then, even while the counter still allows more, keeps what
    // it holds for the table's next growth and the end of the run.
    if (!batch_here_ && (!moved_ || reading.usage > usage_before) && source_.run_on_next_cpu()) {
        moved_ = true;
        ++cpu_moves_;
    }
    if (moved_) {
        allowed_ = true;
        // No further than a growth of the table it cannot afford.
        next_full_slot_ = std::clamp(farthest_reading_slot(slot, room), slot + 1,
                                     slot + max_slots_between_clock_looks);
    }
}

void MemoryGuard::schedule_quick_reading(int slot) {
    const int64_t cost = cost_learned_ ? cost_estimate_ : assumed_cost_between_readings;
    const int64_t gap = std::max<int64_t>(1, quick_reading_bytes / cost);
    next_quick_slot_ = slot + static_cast<int>(std::min<int64_t>(gap, INT_MAX - slot));
}

void MemoryGuard::quick_reading(int slot) {
    ++quick_readings_;
    schedule_quick_reading(slot);
    if (!last_figures_) {
        return;  // nothing to weigh it against: the full readings' schedule stands
    }
    // Every level's limit and usage: a limit may be set or lowered on any
    // of them at any time, and each charge is checked against them all.
    const std::optional<MemoryFigures> figures = source_.figures(FigureDepth::limits);
    if (figures && figures->groups_found != last_headroom_.groups_found) {
        full_reading(slot);  // other groups: nothing of the last reading holds
        return;
    }
    const std::optional<Headroom> reading = weigh(figures, slot);
    if (!reading) {
        return;
    }
    // A limit that moved, or page cache counted from statistics the kernel
    // may be reclaiming by now: a whole reading.
    if (reading->smallest_limit != learned_basis_.smallest_limit ||
        reading->leans_on_earlier_statistics) {
        full_reading(slot);
        return;
    }
    const int64_t room = headroom(slot, reading->available);
    if (room < 0) {
        full_reading(slot);  // it may find more that the kernel gives back
        return;
    }
    next_full_slot_ = std::min(next_full_slot_, farthest_reading_slot(slot, room));
    if (next_full_slot_ <= slot) {
        full_reading(slot);
    }
}

bool MemoryGuard::waited_on_memory(int64_t now) {
    const std::optional<int64_t> stall = source_.stall_microseconds();
    bool waited = false;
    if (stall && stall_baseline_us_ && now > stall_baseline_ms_) {
        const int64_t waited_us = *stall - *stall_baseline_us_;
        const int64_t span_us = (now - stall_baseline_ms_) * 1000;
        // A total that grew faster than time is not one counter: the file
        // it came from changed between readings, or lies. It is only a new
        // base.
        const bool one_counter = waited_us <= span_us + clock_slack_us;
        waited = one_counter && waited_us * 2 >= span_us && waited_us >= slow_stretch_ms * 1000;
    }
    stall_baseline_us_ = stall;
    stall_baseline_ms_ = now;
    return waited;
}

bool MemoryGuard::thrashing(int64_t now) {
    // Held at a limit it cannot see, where what it charges is not page
    // cache, the kernel takes the program's own pages as fast as it reads
    // them in again, and runs that reclaim in the thread: it neither sleeps
    // nor waits for a CPU, but the group's refaults show it. Near a limit
    // the figures show, the kernel takes back what they counted as given
    // back, in bursts, and the figures decide; only a thrash far past any
    // such burst, which holds the program for minutes, is one there.
    // Another process of the group may read in again what it lost long
    // ago: only where this thread too read pages in is it this run's.
    const std::optional<MemorySource::Refaults> refaults = source_.refaulted_pages();
    const std::optional<CpuTimes> times = refaults ? source_.cpu_times() : std::nullopt;
    const std::optional<int64_t> faults =
        times ? std::optional<int64_t>(times->major_faults) : std::nullopt;
    bool thrash = false;
    // Another group's figure, where the groups were found anew, is no base.
    if (refaults && faults && refault_baseline_ && refault_faults_ &&
        refaults->groups_found == refault_baseline_->groups_found &&
        refaults->pages > refault_baseline_->pages && *faults > *refault_faults_ &&
        now > refault_baseline_ms_) {
        const int64_t bytes =
            held_product(refaults->pages - refault_baseline_->pages, kernel_.page_bytes);
        const int64_t least = read_statistics_ ? short_thrash_least_bytes : thrash_least_bytes;
        const int64_t per_ms = read_statistics_ ? short_thrash_bytes_per_ms : thrash_bytes_per_ms;
        thrash = bytes >= least && bytes >= held_product(now - refault_baseline_ms_, per_ms);
    }
    refault_baseline_ = refaults;
    refault_faults_ = faults;
    refault_baseline_ms_ = now;
    return thrash;
}

int64_t MemoryGuard::look_at_clock(int slot) {
    const int64_t now = source_.now_ms();
    const int64_t elapsed = now - last_look_ms_;
    if (last_look_ms_ >= 0 && elapsed >= slow_stretch_ms) {
        // A slow stretch: look again sooner, and ask why. A slow reader of
        // the report holds the loop up too, but waits on no memory.
        clock_interval_ = std::max(1, clock_interval_ / 2);
        if (waited_on_memory(now) || (!stall_baseline_us_ && thrashing(now))) {
            held_back_ = true;
        } else if (!stall_baseline_us_ && !timing_creations_) {
            time_creations();
        }
    } else {
        if (elapsed < slow_stretch_ms / 4) {
            clock_interval_ = std::min(max_slots_between_clock_looks, clock_interval_ * 2);
        }
        // Keep the figure the next slow stretch is weighed against recent:
        // one from long before would spread a hold over the time since.
        // A run that ends within 20 ms never reads it.
        if (stall_baseline_ms_ < 0) {
            stall_baseline_ms_ = now;
        } else if (now - stall_baseline_ms_ >= slow_stretch_ms) {
            waited_on_memory(now);
        }
    }
    last_look_ms_ = now;
    next_clock_look_slot_ = slot + (timing_creations_ ? 1 : clock_interval_);
    timed_slot_ = slot;
    timed_from_ms_ = now;
    if (timing_creations_ && now - cpu_times_ms_ >= slow_stretch_ms) {
        // Recent, so that what the thread did before this call hides
        // little of it; and the call is timed from once they are read, as
        // a wait for the CPU while reading them comes before them.
        cpu_times_before_ = source_.cpu_times();
        cpu_times_ms_ = now;
        timed_from_ms_ = source_.now_ms();
        weigh_stretch(cpu_times_before_);
    }
    return now;
}

void MemoryGuard::weigh_stretch(const std::optional<CpuTimes>& times) {
    // The kernel holds a task back on its way back from whichever call
    // charged last: a creation, but also the reading of a file of the
    // guard's, or a page fault. A slow reader holds up only the writes,
    // so a stretch with none in it slept for no reader. It is timed by the
    // clock read with the run and wait times, so that a wait for the CPU
    // counts in both or in neither. Where the figures show memory short,
    // the kernel's reclaim waits on writeback near a limit they show, and
    // they decide.
    const std::optional<CpuTimes>& before = stretch_times_;
    if (times && before && one_unstopped_stretch(*before, *times) && times->writes >= 0 &&
        times->writes == before->writes && !read_statistics_ && before->taken_us >= 0 &&
        times->taken_us > before->taken_us) {
        const int64_t slept_us =
            (times->taken_us - before->taken_us) - time_awake_us(*before, *times);
        const int64_t hold_ms =
            times->major_faults > before->major_faults ? held_after_page_read_ms : held_call_ms;
        held_back_ = held_back_ || slept_us >= hold_ms * 1000;
    }
    stretch_times_ = times;
}

void MemoryGuard::time_creations() {
    timing_creations_ = true;
    cpu_times_ms_ = -slow_stretch_ms;
}

void MemoryGuard::created(int slot) {
    if (!timing_creations_ || slot != timed_slot_) {
        return;
    }
    timed_slot_ = -1;
    const int64_t took_ms = source_.now_ms() - timed_from_ms_;
    if (took_ms < slow_stretch_ms) {
        return;
    }
    // A creation call sleeps for that long only where the kernel holds it
    // back on memory, on its way back from the charge; a slow reader of the
    // report holds up the writes instead. Time the thread ran (or seemed
    // to, where its virtual CPU was not) or waited for a CPU (preempted,
    // or out of its CPU quota) is no sleep; nor is a stop for a tracer, nor
    // a wait for a page of its own read back in.
    const std::optional<CpuTimes> after = source_.cpu_times();
    int64_t slept_us = took_ms * 1000;
    int64_t hold_us = held_call_ms * 1000;
    if (after && cpu_times_before_) {
        slept_us -= time_awake_us(*cpu_times_before_, *after);
        if (!one_unstopped_stretch(*cpu_times_before_, *after)) {
            slept_us = 0;  // a tracer's, a stop's, or another thread's
        } else if (after->major_faults > cpu_times_before_->major_faults) {
            // The kernel takes the pages of a group held at its limit
            // too: such a call is a hold only where it slept for longer.
            hold_us = held_after_page_read_ms * 1000;
        }
    }
    cpu_times_before_ = after;
    cpu_times_ms_ = source_.now_ms();
    held_back_ = held_back_ || slept_us >= hold_us;
    weigh_stretch(after);
}

bool MemoryGuard::allows(int slot) {
    if (held_back_) {
        return false;
    }
    // Past the table's end no descriptor can be had, for a mutex or for a
    // reading: the creation itself is refused.
    if (slot < next_look_slot() || slot >= capacity_) {
        return allowed_;
    }
    bool read_all = slot >= next_full_slot_;
    if (slot >= next_clock_look_slot_) {
        const int64_t now = look_at_clock(slot);
        if (held_back_) {
            return false;
        }
        read_all = read_all || now - last_full_ms_ >= reading_lifetime_ms;
    }
    if (read_all) {
        full_reading(slot);
    } else if (slot >= next_quick_slot_) {
        quick_reading(slot);
    }
    return allowed_;
}
