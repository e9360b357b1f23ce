#include "memory_guard.h"

#include "descriptor_table.h"
#include "kernel_files.h"
#include "memory_readings.h"
#include "mutex_table.h"
#include "own_image.h"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace {

// No descriptor costs the kernel less than its open file.
constexpr int64_t least_cost = 64;
// Four times the 64 pages a CPU charges ahead: below this, what the
// readings show of the cost is mostly the batches it is charged in.
constexpr int64_t meaningful_use_bytes = 1 << 20;
// While readings fail, they are tried again at most this many slots apart.
constexpr int max_retry_gap = 1024;
// Where nothing was ever known, it is looked for again this often.
constexpr int unknown_look_gap = 256;
// The clock is read in whole milliseconds, at each end of a span.
constexpr int64_t clock_slack_us = 2000;

}  // namespace

MemoryGuard::MemoryGuard(MemorySource& source, int capacity)
    : source_(source), capacity_(capacity) {}

int MemoryGuard::next_look_slot() const {
    return std::min({next_full_slot_, next_quick_slot_, next_clock_look_slot_});
}

int64_t MemoryGuard::needed_for_the_rest(int slot) const {
    const int64_t slots = std::max<int64_t>(0, int64_t{capacity_} - slot);
    return held_product(slots, 2 * cost_estimate_) + table_growth_between(slot + 1, capacity_) +
           reserve_bytes + cost_estimate_;
}

void MemoryGuard::learn_cost(int slot, int64_t available) {
    if (first_slot_ < 0) {
        first_slot_ = previous_slot_ = slot;
        first_available_ = previous_available_ = available;
        return;
    }
    // What the mutexes since a reading cost, once they have used enough for
    // the batches in which usage is read to hide little of it: on average
    // since the first reading, or more where the last stretch cost more.
    const auto cost_since = [slot, available](int from_slot, int64_t from_available) {
        const int64_t used = from_available - available - table_growth_between(from_slot, slot - 1);
        return slot > from_slot && used >= meaningful_use_bytes
                   ? std::max<int64_t>(least_cost, used / (slot - from_slot))
                   : int64_t{0};
    };
    const int64_t average = cost_since(first_slot_, first_available_);
    const int64_t latest = cost_since(previous_slot_, previous_available_);
    if (average > 0 || latest > 0) {
        cost_estimate_ = std::max(average, latest);
    }
    previous_slot_ = slot;
    previous_available_ = available;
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

void MemoryGuard::full_reading(int slot) {
    // The reading takes a descriptor of its own for a moment: this slot,
    // whose table growth the decision before has made room for.
    ++readings_;
    const std::optional<int64_t> available = source_.full_reading(needed_for_the_rest(slot));
    last_full_ms_ = source_.now_ms();
    schedule_quick_reading(slot);
    if (available) {
        retry_gap_ = 1;
        learn_cost(slot, *available);
        decide(slot, *available);
        return;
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

void MemoryGuard::schedule_quick_reading(int slot) {
    const int64_t gap = std::max<int64_t>(1, quick_reading_bytes / cost_estimate_);
    next_quick_slot_ = slot + static_cast<int>(std::min<int64_t>(gap, INT_MAX - slot));
}

void MemoryGuard::quick_reading(int slot) {
    ++quick_readings_;
    schedule_quick_reading(slot);
    const std::optional<int64_t> available = source_.quick_reading();
    if (!available) {
        return;  // nothing cheap to go by: the full readings' schedule stands
    }
    const int64_t room = headroom(slot, *available);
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

int64_t MemoryGuard::look_at_clock(int slot) {
    const int64_t now = source_.now_ms();
    const int64_t elapsed = now - last_look_ms_;
    const int64_t slots = slot - last_look_slot_;
    if (last_look_ms_ >= 0 && elapsed >= slow_stretch_ms) {
        // A slow stretch: look again sooner, and ask why. A slow reader of
        // the report holds the loop up too, but waits on no memory.
        clock_interval_ = std::max(1, clock_interval_ / 2);
        if (waited_on_memory(now)) {
            held_back_ = true;
        } else if (!stall_baseline_us_) {
            // No pressure figures: only mutexes that each take 20 ms, for
            // stretches in a row, where a slow reader holds up one write in
            // a few hundred.
            const bool every_slot_slow = slots > 0 && elapsed >= slots * slow_stretch_ms;
            slow_stretches_ = every_slot_slow ? slow_stretches_ + 1 : 0;
            held_back_ = slow_stretches_ >= 3;
        }
    } else {
        slow_stretches_ = 0;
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
    last_look_slot_ = slot;
    next_clock_look_slot_ = slot + clock_interval_;
    return now;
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

namespace {

class ThisProcess final : public MemorySource {
public:
    ThisProcess() : reader_(this_process_sources()), image_bytes_(own_image_bytes()) {}

    std::optional<int64_t> full_reading(int64_t enough) override {
        if (!image_read_in_) {
            // Plenty even if the whole image were charged on the way: no
            // need to read it in, or to read more than the figures.
            const int64_t with_image = enough + image_bytes_;
            const std::optional<int64_t> available = reader_.full_reading(with_image);
            if (!available || *available >= with_image) {
                return available;
            }
            fault_in_own_image();
            reader_.keep_file_bytes(image_bytes_);
            image_read_in_ = true;
            // Known once is known: should the reading fail now, the one
            // before stands, less what the image may have been charged.
            const std::optional<int64_t> again = reader_.full_reading(enough);
            return again ? again : *available - image_bytes_;
        }
        return reader_.full_reading(enough);
    }
    std::optional<int64_t> quick_reading() override { return reader_.quick_reading(); }
    std::optional<int64_t> stall_microseconds() override { return reader_.stall_microseconds(); }
    int64_t now_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    MemoryReader reader_;
    int64_t image_bytes_;
    bool image_read_in_ = false;
};

int table_capacity() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur < static_cast<rlim_t>(windows_handle_capacity)) {
        return static_cast<int>(limit.rlim_cur);
    }
    return windows_handle_capacity;
}

}  // namespace

bool memory_allows_mutex_at(int slot) {
    // Most requests come before the next look is due: they cost one load,
    // and take no lock.
    static std::atomic<int> no_look_before{0};
    if (slot < no_look_before.load(std::memory_order_relaxed)) {
        return true;
    }
    static std::mutex guard_lock;
    const std::lock_guard<std::mutex> lock(guard_lock);
    static ThisProcess source;
    static MemoryGuard guard(source, table_capacity());
    const bool allowed = guard.allows(slot);
    no_look_before.store(allowed ? guard.next_look_slot() : 0, std::memory_order_relaxed);
    return allowed;
}
