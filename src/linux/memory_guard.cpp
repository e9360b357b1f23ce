#include "memory_guard.h"

#include "memory_readings.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace {

constexpr int first_table_growth = 64;
// No descriptor costs the kernel less than its open file.
constexpr int64_t least_cost = 64;
// Four times the 64 pages a CPU charges ahead.
constexpr int64_t meaningful_use_bytes = 1 << 20;

bool is_growth_point(int slot) {
    return slot >= first_table_growth && (slot & (slot - 1)) == 0;
}

// The growth at every growth point up to `slot`, since the process began.
int64_t table_growth_up_to(int slot) {
    int64_t total = 0;
    for (int64_t point = first_table_growth; point <= slot; point *= 2) {
        total += table_growth_bytes(static_cast<int>(point));
    }
    return total;
}

}  // namespace

int64_t table_growth_bytes(int slot) {
    if (!is_growth_point(slot)) {
        return 0;
    }
    // The new table has twice the slots: a pointer each, and two bits each
    // for the open and close-on-exec maps, rounded up generously.
    const int64_t new_slots = int64_t{slot} * 2;
    return new_slots * static_cast<int64_t>(sizeof(void*) + 1);
}

MemoryGuard::MemoryGuard(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

int64_t MemoryGuard::steady_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int MemoryGuard::next_look_slot() const {
    return std::min(next_reading_slot_, next_clock_look_slot_);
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
        const int64_t used = from_available - available - table_growth_up_to(slot - 1) +
                             table_growth_up_to(from_slot - 1);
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

bool MemoryGuard::allows(int slot) {
    if (slot < next_reading_slot_) {
        if (slot < next_clock_look_slot_) {
            return true;
        }
        next_clock_look_slot_ = slot + slots_between_clock_looks;
        if (clock_() - last_reading_ms_ < reading_lifetime_ms) {
            return true;
        }
    }
    // The reading takes a descriptor of its own for a moment: this slot,
    // whose table growth the reading before has made room for.
    ++readings_;
    const std::optional<int64_t> available = reader_();
    last_reading_ms_ = clock_();
    next_clock_look_slot_ = slot + slots_between_clock_looks;
    if (!available) {
        // Nothing known: refuse nothing, and look again after the table has
        // doubled, in case it was a passing failure.
        next_reading_slot_ = slot < INT_MAX / 2 ? slot * 2 + 1 : INT_MAX;
        return true;
    }
    learn_cost(slot, *available);

    // Past this mutex, the next descriptor taken (the file probe's, or the
    // next reading's) must fit too, with the table growth it may cause.
    const int64_t headroom =
        *available - reserve_bytes - cost_estimate_ - table_growth_bytes(slot + 1);
    if (headroom < 0) {
        next_reading_slot_ = slot;  // every further request reads again
        return false;
    }
    // Half the headroom at the cost estimated, so that a cost up to twice
    // that cannot outrun the next reading; less the growth on the way.
    const int64_t step_cost = 2 * cost_estimate_;
    const int64_t reach = std::min<int64_t>(headroom / step_cost, INT_MAX - 1 - slot);
    const int64_t growth =
        table_growth_up_to(static_cast<int>(slot + reach + 1)) - table_growth_up_to(slot + 1);
    const int64_t steps = std::max<int64_t>(1, (headroom - growth) / step_cost);
    next_reading_slot_ = static_cast<int>(std::min<int64_t>(slot + steps, INT_MAX));
    return true;
}

bool memory_allows_mutex_at(int slot) {
    // Most requests come before the next reading is due: they cost one
    // load, and take no lock.
    static std::atomic<int> no_reading_before{0};
    if (slot < no_reading_before.load(std::memory_order_relaxed)) {
        return true;
    }
    static std::mutex guard_lock;
    static MemoryGuard guard([] { return available_memory(); });
    const std::lock_guard<std::mutex> lock(guard_lock);
    const bool allowed = guard.allows(slot);
    no_reading_before.store(guard.next_look_slot(), std::memory_order_relaxed);
    return allowed;
}
