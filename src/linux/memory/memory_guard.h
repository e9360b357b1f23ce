#pragma once

#include "memory_figures.h"
#include "memory_headroom.h"

#include <stdint.h>

#include <optional>

// A thread's time on a CPU and waiting for one (preempted, or its group's
// CPU quota spent), in microseconds; and the time a hypervisor took away
// from the virtual CPU it is on, and from all of them, which the thread's
// own figures count nowhere.
struct CpuTimes {
    int64_t ran_us = 0;
    int64_t waited_us = 0;
    int cpu = -1;  // where the thread was; -1 where the steal was not read
    int64_t cpu_stolen_us = 0;
    int64_t all_stolen_us = 0;
    // Faults that read a page in: a wait on a page the kernel had taken
    // back, which the figures counted as given back.
    int64_t major_faults = 0;
    // A tracer stops the thread at each call: its calls' waits are the
    // tracer's.
    bool traced = false;
    // The write calls the thread has made; -1 where they were not read.
    int64_t writes = -1;
    // When the run and wait times were taken, in microseconds of the
    // monotonic clock; -1 where the thread was held up while they were.
    int64_t taken_us = -1;
    // Which thread they are of, and how often the process was continued
    // after a stop (SIGCONT) before they were taken.
    int64_t thread = 0;
    int64_t continued = 0;
};

// What of `before` to `after` was no sleep of the thread's: its run, its
// wait for a CPU, and what was stolen from the CPU it was on (from all of
// them, where it moved).
int64_t time_awake_us(const CpuTimes& before, const CpuTimes& after);

// Where the memory guard's figures come from: this process's kernel
// files, or a simulated kernel in the tests.
class MemorySource {
public:
    virtual ~MemorySource() = default;
    // Every level's figures at `depth`, or nothing where they cannot be
    // known now. The process's groups are looked up anew wherever its
    // membership changed since they were found (a process moved to another
    // group, a group renamed).
    virtual std::optional<MemoryFigures> figures(FigureDepth depth) = 0;
    // How long, in all, tasks of this process's group have waited on
    // memory, in microseconds; nothing where the kernel does not say it of
    // the group.
    virtual std::optional<int64_t> stall_microseconds() = 0;
    // How many pages of this process's group the kernel has, in all, taken
    // back and then read in again, and which finding of the groups the
    // group is of (as in MemoryFigures); nothing where the kernel does not
    // say it of the group.
    struct Refaults {
        int64_t pages = 0;
        int groups_found = 0;
    };
    virtual std::optional<Refaults> refaulted_pages() = 0;
    // How long, in all, this thread has run, and waited for a CPU while
    // ready to run; nothing where the kernel does not say.
    virtual std::optional<CpuTimes> cpu_times() = 0;
    // A monotonic time in milliseconds.
    virtual int64_t now_ms() = 0;
    // From now on, reads the program's own file pages that the kernel
    // took back one at a time (own_image.h).
    virtual void read_own_image_page_by_page() = 0;
    // Unmaps the program's own pages that no write has touched, to be
    // mapped again as the run touches them (own_image.h).
    virtual void unmap_own_image() = 0;
    // Clears the referenced marks of the process's pages, so that the next
    // statistics reading shows which it touched since (own_image.h); false
    // where they could not be cleared.
    virtual bool forget_own_page_references() = 0;
    // Moves the process onto the next CPU it may run on; false where it
    // cannot. Its next charges there use what the group has charged ahead
    // on that CPU.
    virtual bool run_on_next_cpu() = 0;
    // Keeps the process on the CPU it is on; false where it cannot.
    virtual bool stay_on_this_cpu() = 0;
    // Lets it run on every CPU it could at start again.
    virtual void run_on_every_cpu() = 0;
    // Keeps the files each reading reads open from now on, up to
    // kept_files_max, each in a slot of the table (kernel_files.h); false
    // closes them. Where the groups are looked up anew, the source closes
    // them and keeps none until asked again.
    virtual void keep_files_open(bool keep) = 0;
    // Asks the kernel to give back what the CPUs have charged ahead, through
    // a read-ahead of up to `bytes` (charged_ahead_drain.h); false where it
    // was not asked. The read-ahead fills the counters it meets full for a
    // moment, which could make the kernel kill another process charging to
    // them: it is asked only where no other process is at or below `level`
    // (as in MemoryFigures), the topmost it may fill.
    virtual bool ask_kernel_to_drain_charged_ahead(int hierarchy, int level, int64_t bytes) = 0;
};

// Decides whether memory allows one more mutex: it refuses while memory is
// still enough for the rest of the run. Every policy of when to read, what
// to keep, and when the kernel is holding the process back stands here;
// what the figures leave stands in memory_headroom.h. docs/memory-guard.md
// explains both, with the runs that measured them.
class MemoryGuard {
public:
    // Kept free for what follows the last mutex: the report's last writes,
    // the file probe, the exit, and the few pages of code those run.
    static constexpr int64_t reserve_bytes = int64_t{128} * 1024;
    // The cost per descriptor assumed until enough is seen: a page, about
    // eight times what an eventfd costs the kernel on 64-bit Linux.
    static constexpr int64_t assumed_cost_per_descriptor = 4096;
    // The cost per descriptor the quick readings are spaced by until one
    // is learned: about what an eventfd was measured to cost on 64-bit
    // Linux, where the headroom assumes a page.
    static constexpr int64_t assumed_cost_between_readings = 512;
    static constexpr int64_t reading_lifetime_ms = 100;
    static constexpr int64_t quick_reading_bytes = int64_t{256} * 1024;
    static constexpr int max_slots_between_clock_looks = 16;
    static constexpr int64_t slow_stretch_ms = 20;
    // Without a pressure figure, a slow stretch over which the group's
    // pages came back in this fast, and this many, is the kernel taking
    // back what the run goes on using: a hold, whether the kernel made the
    // thread sleep or reclaim.
    static constexpr int64_t thrash_least_bytes = int64_t{4} << 20;
    static constexpr int64_t thrash_bytes_per_ms = int64_t{16} * 1024;
    // Where the figures show memory short, a thrash the kernel neither
    // ends nor kills for: the program's own code read in again and taken
    // back at once, some sixty times its size a second.
    static constexpr int64_t short_thrash_least_bytes = int64_t{64} << 20;
    static constexpr int64_t short_thrash_bytes_per_ms = int64_t{64} * 1024;
    // What the counter keeps at least, where it holds less than the reserve
    // and pages charged ahead on other CPUs are being used up: one and a
    // half times the 8 KiB the end of a run was measured to need, where
    // each reading sees what the mutexes since took from the counter.
    static constexpr int64_t least_reserve_bytes = int64_t{12} * 1024;
    // How often in a run the kernel is asked to drain what the CPUs have
    // charged ahead, at most.
    static constexpr int drain_asks_max = 4;

    // `capacity`: the slots the table can ever have.
    MemoryGuard(MemorySource& source, int capacity, const KernelTraits& kernel);

    // Whether a mutex may be made at descriptor `slot`.
    bool allows(int slot);
    // The creation asked for at `slot` has returned.
    void created(int slot);
    // Whether created() is to be told: only once creation calls are timed.
    bool times_creations() const { return timing_creations_; }
    // Closes the files kept open, for good: their slots are the mutexes'.
    // False where none was open.
    bool close_kept_files();

    int readings() const { return readings_; }
    int quick_readings() const { return quick_readings_; }
    int64_t cost_estimate() const { return cost_estimate_; }
    // Below this slot, allows() answers without reading or looking at the
    // clock.
    int next_look_slot() const;

private:
    // Files are kept open while the readings show memory plentiful, and
    // from the first on, until one shows it short: the usage a reading
    // reads counts the files it holds, which where memory is short would
    // be taken from what is left.
    void keep_files_while_plentiful();
    void full_reading(int slot);
    // Whether this process is alone wherever a limit binds, and the
    // figures tell which of its file pages it has not touched lately.
    static bool alone_where_limited(const std::optional<MemoryFigures>& figures);
    // The figures with the statistics; alone where limited, the process's
    // page references are forgotten right after.
    std::optional<MemoryFigures> statistics_reading();
    void quick_reading(int slot);
    // The headroom of `figures`, weighed against the last full reading.
    std::optional<Headroom> weigh(const std::optional<MemoryFigures>& figures, int slot);
    // The next quick reading comes once a quarter of a mebibyte could have
    // been charged at the cost learned.
    void schedule_quick_reading(int slot);
    // Returns the time it read.
    int64_t look_at_clock(int slot);
    // Whether the group waited on memory for most of the time since the
    // last pressure figure; takes the figure now as the next one's base.
    bool waited_on_memory(int64_t now);
    // Whether the group's pages came back in at the rate of a thrash since
    // the last look at its refaults, this thread reading pages in too;
    // takes the figures now as the next one's base. Where the figures show
    // memory short, only at the far higher bar of a thrash that holds the
    // program for minutes.
    bool thrashing(int64_t now);
    // From a slow stretch on, where there is no pressure figure: each
    // creation call is timed from here.
    void time_creations();
    // Between two readings of the thread's CPU times, whether it slept
    // where no write of the report was: where the figures show plenty,
    // such a sleep is a hold of a limit they cannot see.
    void weigh_stretch(const std::optional<CpuTimes>& times);
    void learn_cost(int slot, const Headroom& headroom);
    // Where the group's counter is short by less than a batch and other CPUs
    // hold pages charged ahead to it, the mutexes go on, from one CPU to
    // the next, allowed or not: there a charge uses what was charged ahead,
    // or takes a page at a time from the counter, leaving nothing behind.
    // Where this CPU has just charged a batch ahead, they use that first.
    void use_pages_charged_ahead(int slot, const Headroom& reading, int64_t usage_before);
    // Whether the readings show a batch this CPU has just charged ahead.
    void follow_pages_charged_ahead(int slot, const Headroom& reading, int64_t usage_before);
    // Where little is left and the CPUs hold a batch or more charged ahead,
    // asks the kernel to give those back, and reads everything again.
    void ask_for_pages_charged_ahead(int slot, std::optional<MemoryFigures>& figures,
                                     std::optional<Headroom>& headroom);
    // Whether the kernel may be asked so now: where the ask could cost the
    // program or anyone else more than its time, it is not.
    bool may_ask_for_pages_charged_ahead(int slot, const MemoryFigures& figures,
                                         const Headroom& headroom) const;
    void decide(int slot, int64_t available);
    int64_t headroom(int slot, int64_t available) const;
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a slot and bytes
    int farthest_reading_slot(int slot, int64_t headroom) const;
    int64_t needed_for_the_rest(int slot) const;

    MemorySource& source_;
    int capacity_;
    KernelTraits kernel_;
    // The last full reading, which the next are weighed against (weigh()):
    // among them, which groups it read and the usage where it bound.
    std::optional<MemoryFigures> last_figures_;
    Headroom last_headroom_;
    int last_figures_slot_ = 0;
    bool read_statistics_ = false;  // the limits alone did not show plenty
    bool keeping_files_ = false;
    bool forgot_references_ = false;  // at the last statistics reading
    bool kept_files_closed_ = false;  // for good
    // What the cost was learned against.
    struct Basis {
        int64_t smallest_limit = figure_max;
        int groups_found = 0;
        bool statistics = false;
    };
    Basis learned_basis_;
    int drain_asks_ = 0;
    int cpu_moves_ = 0;
    bool moved_ = false;
    bool batch_here_ = false;  // this CPU charged one since, not yet used up
    int previous_reading_slot_ = -1;
    bool allowed_ = true;
    bool held_back_ = false;
    int next_full_slot_ = 0;
    int next_quick_slot_ = 0;
    int next_clock_look_slot_ = 0;
    int clock_interval_ = max_slots_between_clock_looks;
    int64_t last_full_ms_ = 0;
    int64_t last_look_ms_ = -1;
    bool timing_creations_ = false;
    int timed_slot_ = -1;  // the creation being timed
    int64_t timed_from_ms_ = 0;
    // The thread's CPU times before the creation being timed, and when
    // they were read.
    std::optional<CpuTimes> cpu_times_before_;
    int64_t cpu_times_ms_ = -1;
    std::optional<CpuTimes> stretch_times_;  // the last CPU times read
    std::optional<int64_t> stall_baseline_us_;
    int64_t stall_baseline_ms_ = -1;
    std::optional<MemorySource::Refaults> refault_baseline_;
    std::optional<int64_t> refault_faults_;  // the thread's major faults then
    int64_t refault_baseline_ms_ = -1;
    int retry_gap_ = 1;
    int64_t cost_estimate_ = assumed_cost_per_descriptor;
    bool cost_learned_ = false;
    int first_slot_ = -1;  // of the first figure known; -1 until then
    int64_t first_left_ = 0;
    int previous_slot_ = -1;
    int64_t previous_left_ = 0;
    int64_t previous_available_ = 0;
    int readings_ = 0;
    int quick_readings_ = 0;
};

// The guard over this process's real memory, for a table no larger than
// the descriptor limit or Windows' handle table.
bool memory_allows_mutex_at(int slot);
// The creation asked for at `slot` has returned, made or not.
void memory_mutex_created(int slot);
// Gives back, for good, the slots of the files the guard keeps open
// (kernel_files.h); false where it held none. The table's last slots, and
// any a lowered descriptor limit leaves, are the mutexes'.
bool memory_gives_back_kept_slots();
