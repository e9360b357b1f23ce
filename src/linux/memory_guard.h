#pragma once

#include <stdint.h>

#include <functional>
#include <optional>

// Decides whether memory allows one more mutex. On Windows the system
// refuses a handle when its pool runs out; on Linux the kernel's
// out-of-memory killer would end the process first, before its report is
// done. So the guard refuses while memory is still enough for the rest of
// the run: one more mutex, the growth of the descriptor table that the next
// descriptor would cause (the file probe's, or the next reading's own), and
// the reserve.
//
// It reads memory only as often as it must: after a reading it lets the
// table grow, without reading again, by half of what the headroom would
// allow at the cost per descriptor seen so far, less the table growth
// foreseen on the way. Since a limit may also be lowered while the program
// runs, or the program be held up by a slow reader of its report, it reads
// again too once some time has passed since the last reading.
class MemoryGuard {
public:
    // Bytes still available to this process, or nothing when that cannot
    // be known (and then nothing is refused).
    using Reader = std::function<std::optional<int64_t>()>;
    // A monotonic time in milliseconds.
    using Clock = std::function<int64_t()>;

    // Kept free for what follows the last mutex: the report's last writes,
    // the file probe's open file, inode and directory entry, and the exit,
    // several times over; and one read-around window of the kernel's
    // (128 KiB by default), for code of the program's that runs only at
    // the end and is read in, into the same group, when it first runs. A
    // memory cgroup's usage reads high rather than low (it counts the pages
    // each CPU has charged ahead, up to 64), so the reserve needs no room
    // for that.
    static constexpr int64_t reserve_bytes = int64_t{192} * 1024;
    // The cost per descriptor assumed until enough is seen: a page, about
    // eight times what an eventfd costs the kernel on 64-bit Linux, so that
    // even a kernel built with heavy debugging cannot outrun the first
    // readings.
    static constexpr int64_t assumed_cost_per_descriptor = 4096;
    // How stale a reading may be, looked at every so many slots: a run
    // that goes at full speed ends long before, and never pays for it.
    static constexpr int64_t reading_lifetime_ms = 100;
    static constexpr int slots_between_clock_looks = 256;

    explicit MemoryGuard(Reader reader, Clock clock = steady_milliseconds);

    // Whether a mutex may be made at descriptor `slot`.
    bool allows(int slot);

    // How many times memory was read: the cost of the guard.
    int readings() const { return readings_; }
    // Below this slot, allows() answers without reading or looking at the
    // clock.
    int next_look_slot() const;

private:
    static int64_t steady_milliseconds();
    void learn_cost(int slot, int64_t available);

    Reader reader_;
    Clock clock_;
    int next_reading_slot_ = 0;
    int next_clock_look_slot_ = 0;
    int64_t last_reading_ms_ = 0;
    int64_t cost_estimate_ = assumed_cost_per_descriptor;
    int first_slot_ = -1;
    int64_t first_available_ = 0;
    int previous_slot_ = -1;
    int64_t previous_available_ = 0;
    int readings_ = 0;
};

// The bytes the kernel allocates when the descriptor table grows to hold
// `slot`, or 0 where the table already has room for it. The table doubles
// at each power of two from 64 on, and the old one is freed only later.
int64_t table_growth_bytes(int slot);

// The guard over this process's real memory: its memory cgroups and the
// host's available memory.
bool memory_allows_mutex_at(int slot);
