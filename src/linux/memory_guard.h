#pragma once

#include <stdint.h>

#include <optional>

// Where the memory guard's figures come from: this process's readings, or
// a simulated kernel in the tests.
class MemorySource {
public:
    virtual ~MemorySource() = default;
    // Bytes still available to this process, reading everything, or
    // nothing where that cannot be known. Where the limits and usages
    // alone show `enough`, no more need be read.
    virtual std::optional<int64_t> full_reading(int64_t enough) = 0;
    // The same from what bound at the last full reading alone, cheaply;
    // nothing where there is no such reading.
    virtual std::optional<int64_t> quick_reading() = 0;
    // How long, in all, tasks of this process's group have waited on
    // memory, in microseconds; nothing where the kernel does not say.
    virtual std::optional<int64_t> stall_microseconds() = 0;
    // A monotonic time in milliseconds.
    virtual int64_t now_ms() = 0;
};

// Decides whether memory allows one more mutex. On Windows the system
// refuses a handle when its pool runs out; on Linux the kernel's
// out-of-memory killer would end the process first, before its report is
// done, or a memory cgroup's memory.high hold every charge back for
// seconds. So the guard refuses while memory is still enough for the rest
// of the run: one more mutex, the growth of the descriptor table that the
// next descriptor would cause (the file probe's, or the next reading's
// own), and the reserve.
//
// It reads everything (a full reading) only as often as it must: after one
// it lets the table grow, without reading again, by half of what the
// headroom would allow at the cost per descriptor seen so far, less the
// table growth foreseen on the way, and stops short of a growth it cannot
// afford, so that one reading there settles it. Between full readings it
// takes a quick one (the binding limit and usage) each time a quarter of a
// mebibyte could have been charged, so that a limit lowered while the
// program runs is seen in time, and a full one again once the last is
// 100 ms old. A reading that cannot be taken goes on from the last known
// headroom, less what the slots since have cost, and is taken again soon.
//
// Limits it cannot see (above a cgroup namespace's root, say) show in how
// the kernel treats the process: once the loop slows to 20 ms a stretch
// and, over that stretch and the 20 ms or less before it, the group's tasks
// have waited on memory for half the time and 20 ms at least (its pressure
// file; the host's where the group is the root), or where the kernel gives no
// pressure, once three stretches in a row took 20 ms a mutex, the kernel is
// holding the charges back, and the guard refuses from then on. Past
// memory.high the kernel holds a charge back only every 64 pages, each hold
// longer than the last, up to two seconds: so the guard stops at the first
// hold, and to tell it from a slow reader of the report, which holds up one
// write in a few hundred, the pressure figure it weighs the hold against is
// never more than 20 ms older than the stretch. A total that grew more than
// the time since is no hold: it is another file's, or false, and only a new
// base.
class MemoryGuard {
public:
    // Kept free for what follows the last mutex: the report's last writes,
    // the file probe's open file, inode and directory entry, and the exit.
    // The program's own code is read in at start, so nothing is left to
    // fault in then. A run under memory limits was measured needing
    // (docs/linux.md#memory); this is several times that.
    static constexpr int64_t reserve_bytes = int64_t{128} * 1024;
    // The cost per descriptor assumed until enough is seen: a page, about
    // eight times what an eventfd costs the kernel on 64-bit Linux.
    static constexpr int64_t assumed_cost_per_descriptor = 4096;
    static constexpr int64_t reading_lifetime_ms = 100;
    static constexpr int64_t quick_reading_bytes = int64_t{256} * 1024;
    static constexpr int max_slots_between_clock_looks = 16;
    static constexpr int64_t slow_stretch_ms = 20;

    // `capacity`: the slots the table can ever have.
    MemoryGuard(MemorySource& source, int capacity);

    // Whether a mutex may be made at descriptor `slot`.
    bool allows(int slot);

    int readings() const { return readings_; }
    int quick_readings() const { return quick_readings_; }
    // Below this slot, allows() answers without reading or looking at the
    // clock.
    int next_look_slot() const;

private:
    void full_reading(int slot);
    void quick_reading(int slot);
    // The next quick reading comes once a quarter of a mebibyte could have
    // been charged at the cost learned.
    void schedule_quick_reading(int slot);
    // Returns the time it read.
    int64_t look_at_clock(int slot);
    // Whether the group waited on memory for most of the time since the
    // last pressure figure; takes the figure now as the next one's base.
    bool waited_on_memory(int64_t now);
    void learn_cost(int slot, int64_t available);
    void decide(int slot, int64_t available);
    int64_t headroom(int slot, int64_t available) const;
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a slot and bytes
    int farthest_reading_slot(int slot, int64_t headroom) const;
    int64_t needed_for_the_rest(int slot) const;

    MemorySource& source_;
    int capacity_;
    bool allowed_ = true;
    bool held_back_ = false;
    int next_full_slot_ = 0;
    int next_quick_slot_ = 0;
    int next_clock_look_slot_ = 0;
    int clock_interval_ = max_slots_between_clock_looks;
    int64_t last_full_ms_ = 0;
    int64_t last_look_ms_ = -1;
    int last_look_slot_ = 0;
    int slow_stretches_ = 0;
    std::optional<int64_t> stall_baseline_us_;
    int64_t stall_baseline_ms_ = -1;
    int retry_gap_ = 1;
    int64_t cost_estimate_ = assumed_cost_per_descriptor;
    int first_slot_ = -1;  // of the first figure known; -1 until then
    int64_t first_available_ = 0;
    int previous_slot_ = -1;
    int64_t previous_available_ = 0;
    int readings_ = 0;
    int quick_readings_ = 0;
};

// The guard over this process's real memory, for a table no larger than
// the descriptor limit or Windows' handle table.
bool memory_allows_mutex_at(int slot);
