// The memory guard's decisions against a simulated kernel: its memory, its
// descriptor table, its clock and its pressure figures.

#include "memory_guard.h"
#include "descriptor_table.h"
#include "memory_headroom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int first_slot = 3;
constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;
// What the end of a run was measured to need after the last mutex (the
// report's last page, the file probe's file, the exit), with room to
// spare: the simulated kernel charges it after the refusal.
constexpr int64_t end_of_run_bytes = 12 * kib;

// A simulated 64-bit kernel's memory and descriptor table. The table
// starts with 64 slots; a descriptor past its end replaces it with one of
// a power of two times 128 slots that holds it: a pointer and two bits a
// slot. The old table is freed at the next creation.
struct Kernel {
    int64_t available = 0;  // bytes, as the kernel knows it
    // What each CPU has charged ahead to the group, and the CPU the
    // program runs on: a charge there uses that first.
    std::vector<int64_t> charged_ahead;
    size_t cpu = 0;
    // A CPU with nothing charged ahead charges a batch where the group's
    // counter holds one, and keeps the rest ahead.
    bool charges_batches = false;
    int table_slots = 64;
    int64_t pending_free = 0;
    int killed_at_slot = -1;  // where memory ran out, if it did
};

int64_t table_bytes(int64_t slots) {
    return slots * 8 + slots / 4;
}

void charge(Kernel& kernel, int64_t bytes);

// Takes descriptor `slot`, after what it costs besides the table has been
// taken from `available`.
void take_descriptor(Kernel& kernel, int slot) {
    kernel.available += kernel.pending_free;
    kernel.pending_free = 0;
    if (slot >= kernel.table_slots) {
        int64_t units = 1;
        while (units * 128 <= slot) {
            units *= 2;
        }
        kernel.pending_free = table_bytes(kernel.table_slots);
        kernel.table_slots = static_cast<int>(units * 128);
        charge(kernel, table_bytes(kernel.table_slots));
    }
    if (kernel.available < 0 && kernel.killed_at_slot < 0) {
        kernel.killed_at_slot = slot;
    }
}

constexpr int64_t batch = int64_t{64} * 4096;

// A mutex's charge: from what this CPU charged ahead, else from the group.
void charge(Kernel& kernel, int64_t bytes) {
    const bool has_cpu = kernel.cpu < kernel.charged_ahead.size();
    if (has_cpu && kernel.charged_ahead[kernel.cpu] < bytes && kernel.charges_batches &&
        kernel.available >= batch) {
        kernel.available -= batch;
        kernel.charged_ahead[kernel.cpu] += batch;
    }
    if (has_cpu && kernel.charged_ahead[kernel.cpu] >= bytes) {
        kernel.charged_ahead[kernel.cpu] -= bytes;
        return;
    }
    kernel.available -= bytes;
}

int64_t all_charged_ahead(const Kernel& kernel) {
    int64_t all = 0;
    for (const int64_t bytes : kernel.charged_ahead) {
        all += bytes;
    }
    return all;
}

struct Simulation {
    Kernel kernel;
    int64_t cost_per_mutex = 0;       // what one more mutex costs the kernel
    bool charged_in_batches = false;  // usage read in steps of 64 pages, ahead
    int64_t ms_per_slot = 0;          // how long a slot takes
    // Which readings fail (counted from 1), and a change made to the
    // kernel before the mutex at a slot.
    std::function<bool(int reading)> reading_fails = [](int) { return false; };
    std::function<void(Simulation&, int slot)> before_slot = [](Simulation&, int) {};
    // What happens inside the creation call at a slot: where the kernel
    // holds a charge back, or takes the CPU away.
    std::function<void(Simulation&, int slot)> in_creation = [](Simulation&, int) {};
    // What happens while the thread's CPU times are read, before they are.
    std::function<void(Simulation&)> in_cpu_times_read = [](Simulation&) {};
    // What happens once they are taken, before the reading returns.
    std::function<void(Simulation&)> after_cpu_times_taken = [](Simulation&) {};
    std::optional<int64_t> stall_us;         // the pressure figure, where there is one
    std::optional<int64_t> refaulted_pages;  // the group's, where known
    int64_t refaulted_pages_elsewhere = 0;   // those of the groups found anew
    std::optional<CpuTimes> cpu_times;       // the thread's, where known
    int64_t now_ms = 0;
    int asked_slot = 0;
    int stop_slot = -1;       // where the guard refused
    int64_t left_at_end = 0;  // what is left once the run has ended
    int readings = 0;
    int quick_readings = 0;
    int64_t cost_at_end = 0;     // what the guard took a mutex to cost
    int figure_reads = 0;        // full and quick
    bool may_move = true;        // from one CPU to the next
    int image_page_by_page = 0;  // times the image was set to be read a page at a time
    // Times the image was unmapped, or its pages' references forgotten,
    // and statistics read with neither done since the last (the reading
    // again after a drain aside).
    int image_unmaps = 0;
    int reference_forgets = 0;
    bool references_clear = true;  // whether the kernel lets them be cleared
    int statistics_on_mapped_image = 0;
    bool image_mapped = true;
    // Whether the process is alone in its group, and its file pages as the
    // statistics readings show them; unknown where not set.
    bool alone = false;
    std::optional<OwnFilePages> own_file_pages;
    bool drained_just_now = false;
    int limited_from_slot = 0;  // before it the group has no limit
    int moves = 0;
    bool settled = false;  // let run on every CPU again
    int cpus = 4;          // online, as the guard is told
    // Where the guard began and ended keeping the readings' files open;
    // -1 where it did not.
    int files_kept_from = -1;
    int files_closed_at = -1;
    std::vector<int> keeps;  // each slot where it began keeping them
    bool keeping_files = false;
    int reads_keeping_files = 0;  // readings taken while it kept files open
    // Which finding of the groups the figures are from; a new one stops
    // the keeping of files, as the real source does.
    int groups_found = 1;
    int groups_seen = 1;
    // Whether the kernel can be asked to drain every CPU's pages charged
    // ahead (no filesystem to read ahead on, where not); the asks made.
    bool may_ask_for_drain = true;
    int drain_asks = 0;
    // Usage the statistics do not show yet (another process's growth), which
    // looks like pages charged ahead, and no drain gives back.
    int64_t unshown_usage = 0;
    bool limit_is_high = false;  // version 2's memory.high, below no memory.max
    // Where set, a parent level with this much more room than the group's;
    // the level the kernel was last asked to drain from.
    std::optional<int64_t> parent_room_above;
    int drain_level = -1;
    // The host's figures, plentiful, at each full reading; and its swap.
    bool host_shown = false;
    int64_t host_swap = 0;
    int64_t dirty = 0;  // dirty page cache in the group
};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): bytes and bytes a mutex
Simulation simulated(int64_t available, int64_t cost_per_mutex, bool charged_in_batches = false) {
    Simulation s;
    s.kernel.available = available;
    s.cost_per_mutex = cost_per_mutex;
    s.charged_in_batches = charged_in_batches;
    return s;
}

// The simulated kernel shows one group whose limit stands far above
// anything the runs use, and whose usage is what is not available.
constexpr int64_t simulated_limit = int64_t{1} << 50;

class SimulatedSource final : public MemorySource {
public:
    explicit SimulatedSource(Simulation& s) : s_(s) {}

    // Each reading takes a descriptor for a moment; as the real one, a
    // failing reading knows nothing.
    std::optional<MemoryFigures> figures(FigureDepth depth) override {
        ++s_.figure_reads;
        if (depth == FigureDepth::everything) {
            s_.statistics_on_mapped_image += s_.image_mapped && !s_.drained_just_now ? 1 : 0;
            s_.image_mapped = true;  // until unmapped after the reading
        }
        s_.drained_just_now = false;
        if (s_.groups_found != s_.groups_seen) {
            s_.groups_seen = s_.groups_found;
            s_.keeping_files = false;
        }
        s_.reads_keeping_files += s_.keeping_files ? 1 : 0;
        take_descriptor(s_.kernel, s_.asked_slot);
        if (s_.reading_fails(s_.figure_reads)) {
            return std::nullopt;
        }
        MemoryFigures figures;
        figures.groups_found = s_.groups_found;
        figures.host_read = depth != FigureDepth::limits;
        if (figures.host_read && (s_.limited_from_slot > 0 || s_.host_shown)) {
            figures.host = HostFigures{int64_t{1} << 40, int64_t{1} << 40, s_.host_swap};  // plenty
        }
        if (s_.asked_slot < s_.limited_from_slot) {
            // No limit on the group: only the host's memory.
            figures.hierarchies.push_back({true, false, {LevelFigures{}}});
            return figures;
        }
        LevelFigures level;
        (s_.limit_is_high ? level.high : level.max) = simulated_limit;
        level.has_usage = true;
        level.usage = simulated_limit - shown();
        level.has_stat = depth == FigureDepth::everything;
        // Mapped too, so that none of it counts as given back here.
        level.cache.dirty = level.cache.total = level.cache.inactive = level.cache.mapped =
            s_.dirty;
        // The statistics show all of the usage but what was charged ahead.
        level.has_kernel = true;
        level.kernel = level.usage - all_charged_ahead(s_.kernel) - s_.unshown_usage;
        figures.hierarchies.push_back({true, false, {level}});
        if (level.has_stat) {
            figures.hierarchies.back().levels.front().only_this_process = s_.alone;
            figures.own_file_pages = s_.own_file_pages;
        }
        if (s_.parent_room_above) {
            LevelFigures parent = level;
            parent.max = level.max + *s_.parent_room_above;
            figures.hierarchies.back().levels.push_back(parent);
        }
        return figures;
    }
    std::optional<int64_t> stall_microseconds() override { return s_.stall_us; }
    std::optional<Refaults> refaulted_pages() override {
        // The group's of the last reading, as the real source's.
        const std::optional<int64_t> pages =
            s_.groups_seen == 1 ? s_.refaulted_pages : s_.refaulted_pages_elsewhere;
        return pages ? std::optional(Refaults{*pages, s_.groups_seen}) : std::nullopt;
    }
    std::optional<CpuTimes> cpu_times() override {
        s_.in_cpu_times_read(s_);
        std::optional<CpuTimes> taken = s_.cpu_times;
        if (taken) {
            taken->taken_us = s_.now_ms * 1000;
        }
        s_.after_cpu_times_taken(s_);
        return taken;
    }
    int64_t now_ms() override { return s_.now_ms; }
    void read_own_image_page_by_page() override { ++s_.image_page_by_page; }
    void unmap_own_image() override {
        ++s_.image_unmaps;
        s_.image_mapped = false;
    }
    bool forget_own_page_references() override {
        if (!s_.references_clear) {
            return false;
        }
        ++s_.reference_forgets;
        s_.image_mapped = false;
        return true;
    }
    bool run_on_next_cpu() override {
        if (!s_.may_move) {
            return false;
        }
        s_.kernel.cpu = (s_.kernel.cpu + 1) % std::max<size_t>(1, s_.kernel.charged_ahead.size());
        ++s_.moves;
        return true;
    }
    bool stay_on_this_cpu() override { return s_.may_move; }
    void run_on_every_cpu() override { s_.settled = true; }
    bool ask_kernel_to_drain_charged_ahead(int, int level, int64_t) override {
        s_.drain_level = level;
        if (!s_.may_ask_for_drain) {
            return false;
        }
        ++s_.drain_asks;
        s_.drained_just_now = true;
        take_descriptor(s_.kernel, s_.asked_slot);  // the file read ahead
        s_.kernel.available += all_charged_ahead(s_.kernel);
        std::fill(s_.kernel.charged_ahead.begin(), s_.kernel.charged_ahead.end(), 0);
        return true;
    }
    void keep_files_open(bool keep) override {
        (keep ? s_.files_kept_from : s_.files_closed_at) = s_.asked_slot;
        if (keep) {
            s_.keeps.push_back(s_.asked_slot);
        }
        s_.keeping_files = keep;
    }

private:
    int64_t shown() const {
        const int64_t available = s_.kernel.available;
        if (!s_.charged_in_batches) {
            return available;
        }
        // Each CPU charges ahead in batches, so usage reads high: what is
        // available reads low, by up to a batch.
        return available - (batch - available % batch) % batch;
    }

    Simulation& s_;
};

// Creates mutexes at rising slots until the guard refuses (or, without a
// guard, until memory runs out), charging each as the kernel would. A
// reading opens a file for a moment in the slot asked for, and after the
// refusal the file probe takes a descriptor there too.
void run(Simulation& s, bool guarded, int capacity = 20'000'000) {
    Kernel& kernel = s.kernel;
    SimulatedSource source(s);
    MemoryGuard guard(source, capacity, kernel_traits({6, 1}, s.cpus, 4096));
    for (int slot = first_slot; slot < capacity && kernel.killed_at_slot < 0; ++slot) {
        s.before_slot(s, slot);
        s.asked_slot = slot;
        if (guarded && !guard.allows(slot)) {
            s.stop_slot = slot;
            take_descriptor(kernel, slot);
            charge(kernel, end_of_run_bytes);  // where it runs, as a mutex's
            if (kernel.available < 0) {
                kernel.killed_at_slot = slot;
            }
            s.left_at_end = kernel.available;
            break;
        }
        s.in_creation(s, slot);
        if (guarded) {
            guard.created(slot);
        }
        charge(kernel, s.cost_per_mutex);
        take_descriptor(kernel, slot);
        s.now_ms += s.ms_per_slot;
    }
    s.readings = guard.readings();
    s.quick_readings = guard.quick_readings();
    s.cost_at_end = guard.cost_estimate();
}

struct LimitCase {
    const char* name;
    int64_t available;
    int64_t cost_per_mutex;
    bool charged_in_batches;
    int most_readings;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
    return out << c.name;
}

class MemoryGuardUnderALimit : public ::testing::TestWithParam<LimitCase> {};

// The guard must stop before memory runs out, leave enough for the end of
// the run, and stop close to where an unguarded loop would be killed,
// reading memory only a few times.
TEST_P(MemoryGuardUnderALimit, StopsCloseToTheEndWithEnoughLeft) {
    const LimitCase& c = GetParam();
    Simulation unguarded = simulated(c.available, c.cost_per_mutex, c.charged_in_batches);
    run(unguarded, false);
    ASSERT_GT(unguarded.kernel.killed_at_slot, 0) << "the limit should end an unguarded loop";

    Simulation guarded = simulated(c.available, c.cost_per_mutex, c.charged_in_batches);
    run(guarded, true);

    EXPECT_EQ(guarded.kernel.killed_at_slot, -1) << "memory ran out under the guard";
    ASSERT_GT(guarded.stop_slot, 0);
    EXPECT_GE(guarded.left_at_end, 0);
    const int mutexes = guarded.stop_slot - first_slot;
    const int unguarded_mutexes = unguarded.kernel.killed_at_slot - first_slot;
    EXPECT_GE(mutexes, unguarded_mutexes * 9 / 10)
        << "stopped at " << mutexes << " where the kill comes at " << unguarded_mutexes;
    EXPECT_LE(guarded.readings, c.most_readings) << guarded.readings << " readings";
    // Once memory is short, and once only.
    EXPECT_EQ(guarded.image_page_by_page, 1);
    // Unmapped after every reading of the statistics: each after the
    // first finds mapped only what the run touched since.
    EXPECT_GT(guarded.image_unmaps, 0);
    EXPECT_EQ(guarded.statistics_on_mapped_image, 1);
    // Memory short from the first reading: only that one held its files
    // open, and closed them before the statistics were read; no reading
    // the decisions went by held one, which its usage would have counted.
    EXPECT_EQ(guarded.files_kept_from, first_slot);
    EXPECT_EQ(guarded.files_closed_at, first_slot);
    EXPECT_EQ(guarded.reads_keeping_files, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MemoryGuardUnderALimit,
    ::testing::Values(
        LimitCase{"FourMiB", 4 * mib, 480, false, 40},
        // Read in batches, the last batch is read slot by slot at worst.
        LimitCase{"FourMiBReadInBatches", 4 * mib, 480, true, 40 + batch / 480},
        LimitCase{"EightMiBReadInBatches", 8 * mib, 480, true, 40 + batch / 480},
        LimitCase{"SixtyFourMiB", 64 * mib, 480, false, 40},
        // A kernel whose objects cost more than the guard first assumes,
        // up to twice as much.
        LimitCase{"CostlierThanAssumed", 16 * mib, 7 * kib, false, 40},
        LimitCase{"CheaperThanAssumed", 4 * mib, 64, false, 100},
        // Memory runs out right where the table must double at 16,384:
        // the growth (about 290 KiB) cannot be made, and must be foreseen,
        // with one reading before it rather than one a slot.
        LimitCase{"EndsAtATableGrowth", int64_t{16383} * 480 + 335 * kib, 480, false, 40},
        LimitCase{"EndsJustPastATableGrowth", int64_t{16383} * 480 + 900 * kib, 480, false, 40}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Where memory is short, each statistics reading is to find kept only the
// image's pages the run touched since the last. Alone in its group, the
// process forgets its pages' references right after each such reading, and
// unmaps nothing; where another process may be there, or its pages are not
// known, it unmaps the image instead.
TEST(MemoryGuard, FollowsItsOwnPagesByReferenceOnlyWhereAlone) {
    struct Case {
        const char* name;
        bool alone;
        std::optional<OwnFilePages> own;
        int64_t swap;
        bool references_clear;
        bool forgets;
    };
    const Case cases[] = {
        {"alone", true, OwnFilePages{mib, mib / 2}, 0, true, true},
        {"alone, with swap", true, OwnFilePages{mib, mib / 2}, mib, true, false},
        {"alone, references not cleared", true, OwnFilePages{mib, mib / 2}, 0, false, false},
        {"with others", false, OwnFilePages{mib, mib / 2}, 0, true, false},
        {"alone, pages unknown", true, std::nullopt, 0, true, false},
    };
    for (const Case& c : cases) {
        Simulation s = simulated(4 * mib, 480);
        s.alone = c.alone;
        s.own_file_pages = c.own;
        s.host_shown = true;
        s.host_swap = c.swap;
        s.references_clear = c.references_clear;
        run(s, true);
        EXPECT_EQ(s.kernel.killed_at_slot, -1) << c.name;
        ASSERT_GT(s.stop_slot, 0) << c.name;
        EXPECT_EQ(s.reference_forgets > 0, c.forgets) << c.name;
        EXPECT_EQ(s.image_unmaps > 0, !c.forgets) << c.name;
        EXPECT_EQ(s.statistics_on_mapped_image, 1) << c.name;
    }
}

// Near a limit, a stretch shorter than every CPU's batch teaches no cost:
// on 15 CPUs (960 mutexes) the page assumed stands to the end under 4 MiB;
// on one (64), the cost is learned.
TEST(MemoryGuard, LearnsNoCostFromStretchesShorterThanEveryCpusBatch) {
    for (const int cpus : {15, 1}) {
        Simulation s = simulated(4 * mib, 480);
        s.cpus = cpus;
        run(s, true);
        EXPECT_EQ(s.kernel.killed_at_slot, -1) << cpus << " CPUs";
        if (cpus == 1) {
            EXPECT_LT(s.cost_at_end, kib);
        } else {
            EXPECT_EQ(s.cost_at_end, 4 * kib);
        }
    }
}

TEST(MemoryGuard, ReadsOnceWhereMemoryIsPlentiful) {
    constexpr int capacity = 1'000'000;
    Simulation s = simulated(64 * kib * mib, 480);
    run(s, true, capacity);
    EXPECT_EQ(s.stop_slot, -1);
    EXPECT_EQ(s.readings, 1);
    EXPECT_EQ(s.image_page_by_page, 0);
    EXPECT_EQ(s.image_unmaps, 0);
    EXPECT_EQ(s.reference_forgets, 0);
    // Its files stay open from the first reading, which showed plenty,
    // until their slots are given back, for good: no reading opens them
    // afresh.
    EXPECT_EQ(s.files_kept_from, first_slot);
    EXPECT_EQ(s.files_closed_at, -1);
    EXPECT_EQ(s.reads_keeping_files, s.figure_reads);
}

TEST(MemoryGuard, KeepsNoFileOpenOnceItsSlotsAreGivenBack) {
    Simulation s = simulated(64 * kib * mib, 480);
    SimulatedSource source(s);
    MemoryGuard guard(source, 1'000'000, kernel_traits({6, 1}, s.cpus, 4096));
    s.asked_slot = first_slot;
    ASSERT_TRUE(guard.allows(first_slot));
    EXPECT_TRUE(guard.close_kept_files());
    EXPECT_EQ(s.files_closed_at, first_slot);
    EXPECT_FALSE(guard.close_kept_files());
    s.files_kept_from = -1;
    for (int slot = first_slot + 1; slot < 100'000; ++slot) {
        s.asked_slot = slot;
        s.now_ms += slot % 100 == 0 ? 1 : 0;  // full readings now and then
        ASSERT_TRUE(guard.allows(slot));
    }
    EXPECT_GT(guard.readings(), 1);
    EXPECT_EQ(s.files_kept_from, -1);
}

// Where the process's groups are found anew, the source keeps none of
// their files until a reading of them shows plenty: the guard asks again.
TEST(MemoryGuard, KeepsFilesAgainOnceOtherGroupsShowPlenty) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.before_slot = [](Simulation& sim, int slot) {
        if (slot == 5'000) {
            sim.groups_found = 2;
        }
    };
    run(s, true, 100'000);
    EXPECT_EQ(s.stop_slot, -1);
    EXPECT_GE(s.files_kept_from, 5'000);
    EXPECT_TRUE(s.keeping_files);
}

// A reading that fails is no figure: the guard goes on from what it last
// knew, less what the slots since cost, and reads again soon, whether the
// failure passes or lasts.
TEST(MemoryGuard, GoesOnFromTheLastKnownHeadroomWhileReadingsFail) {
    const std::function<bool(int)> failures[] = {
        [](int reading) { return reading == 2; },
        [](int reading) { return reading == 2 || reading == 3; },
        [](int reading) { return reading >= 2; },
    };
    for (const auto& fails : failures) {
        Simulation s = simulated(4 * mib, 480);
        s.reading_fails = fails;
        run(s, true);
        EXPECT_EQ(s.kernel.killed_at_slot, -1) << "memory ran out after a failed reading";
        EXPECT_GT(s.stop_slot, 0);
        EXPECT_GE(s.left_at_end, 0);
    }
    // Once the failure has passed, the guard stops as close as ever.
    Simulation once = simulated(4 * mib, 480);
    once.reading_fails = [](int reading) { return reading == 2; };
    run(once, true);
    Simulation never = simulated(4 * mib, 480);
    run(never, true);
    EXPECT_GE(once.stop_slot, never.stop_slot * 95 / 100);
}

TEST(MemoryGuard, RefusesNothingWhereNothingWasEverKnown) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.reading_fails = [](int) { return true; };
    run(s, true, 100'000);
    EXPECT_EQ(s.stop_slot, -1);
    // It looks again now and then, in case the failure passes.
    EXPECT_GT(s.readings, 100);
    EXPECT_LE(s.readings, 100'000 / 256 + 20);
    // Each reading keeps its files, one slot each, only where they cannot
    // reach a growth of the table: memory may be short for all it knows.
    ASSERT_FALSE(s.keeps.empty());
    for (const int slot : s.keeps) {
        EXPECT_LT(slot + kept_files_max, next_table_growth_after(slot)) << "kept from " << slot;
    }
}

// A limit lowered while the program runs, with the clock standing still:
// quick readings see it before the mutexes since could use up what is left.
TEST(MemoryGuard, SeesALimitLoweredWhileItRuns) {
    for (const int64_t left : {1 * mib, 512 * kib}) {
        Simulation s = simulated(64 * kib * mib, 480);
        s.before_slot = [left](Simulation& sim, int slot) {
            if (slot == 10'000) {
                sim.kernel.available = left;
            }
        };
        run(s, true);
        EXPECT_EQ(s.kernel.killed_at_slot, -1) << "lowered to " << left;
        EXPECT_GT(s.stop_slot, 10'000);
        EXPECT_GE(s.left_at_end, 0);
    }
}

// A limit set while the program runs on a group that had none, where the
// host's memory was all there was to go by: quick readings, which do not
// read the host's figures, see it all the same.
TEST(MemoryGuard, SeesALimitSetWhileItRunsWhereThereWasNone) {
    for (const int64_t left : {1 * mib, 512 * kib}) {
        Simulation s = simulated(64 * kib * mib, 480);
        s.limited_from_slot = 10'000;
        s.before_slot = [left](Simulation& sim, int slot) {
            if (slot == 10'000) {
                sim.kernel.available = left;
            }
        };
        run(s, true);
        EXPECT_EQ(s.kernel.killed_at_slot, -1)
            << "set to leave " << left << ": " << s.readings << " readings, " << s.quick_readings
            << " quick, " << s.figure_reads << " reads";
        EXPECT_GT(s.stop_slot, 10'000);
        EXPECT_GE(s.left_at_end, 0);
        // Its files stayed open while memory was plentiful, and were closed
        // once the limit showed.
        EXPECT_EQ(s.files_kept_from, first_slot);
        EXPECT_GE(s.files_closed_at, 10'000);
        EXPECT_LE(s.files_closed_at, s.stop_slot);
    }
}

// With time passing, a full reading is taken again once the last is stale.
TEST(MemoryGuard, ReadsAgainOnceTheLastReadingIsStale) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.ms_per_slot = 1;
    run(s, true, 10'000);
    EXPECT_EQ(s.stop_slot, -1);
    // The clock is looked at every few slots, so a reading comes a little
    // after its lifetime.
    const int64_t lifetime = MemoryGuard::reading_lifetime_ms;
    EXPECT_GE(s.readings, 10'000 / (lifetime + MemoryGuard::max_slots_between_clock_looks));
    EXPECT_LE(s.readings, 10'000 / lifetime + 1);
}

TEST(MemoryGuard, RefusesFromTheFirstMutexWhenNothingIsLeft) {
    Simulation s = simulated(0, 480);
    run(s, true);
    EXPECT_EQ(s.stop_slot, first_slot);
}

// Past a point, something holds the loop up: memory, inside the creation
// calls (a limit it cannot see); a slow reader of the report, in the
// writes between them; the group's CPU quota, wherever the loop is; or the
// host, which runs the virtual CPU the loop is on only now and then,
// whether the guest's kernel counts that as the loop's run (an emulator)
// or as stolen (a hypervisor); a tracer, which stops it at each call; or
// its own pages, taken back by the kernel and read in again, for a few
// milliseconds, or, held at a limit it cannot see, with long holds; or
// that kernel, reclaiming in the thread the pages it reads in again; or
// holding it back on its way back from another call than a creation (a
// reading of the guard's, a page fault), in no write.
enum class Holder {
    memory,
    memory_between_calls,
    reader,
    cpu_quota,
    cpu_quota_between_calls,    // spent between the calls, reading the CPU times among them
    cpu_quota_after_the_times,  // spent once the CPU times are taken, in the same reading
    host,
    hypervisor,
    tracer,
    tracer_detaching,  // stops it once for long, then lets go
    job_control,       // stops the whole process now and then, and continues it
    other_thread,      // between the calls, and the CPU times read on two threads in turn
    page_read,
    thrash,
    reclaim
};

struct HeldBackCase {
    const char* name;
    Holder holder;
    bool pressure;  // the kernel gives a pressure figure
    // Past the point, how long each slot is held up; below 0, half a
    // second every 500 slots.
    int64_t ms_per_slot;
    bool refuses;
    bool cpu_times_known = true;
    // The group's pages read in again each held slot, where they are known.
    std::optional<int64_t> refaults_per_slot = std::nullopt;
    // The figures show memory short for the whole table, though not for
    // the slots run.
    bool memory_short = false;
    // The thread's write calls are known (/proc/thread-self/io).
    bool writes_known = true;
    // This thread reads pages of its own in again when held; else another
    // process of the group does.
    bool own_pages = true;
};

std::ostream& operator<<(std::ostream& out, const HeldBackCase& c) {
    return out << c.name;
}

class MemoryGuardHeldBack : public ::testing::TestWithParam<HeldBackCase> {};

TEST_P(MemoryGuardHeldBack, RefusesOnlyWhenMemoryHoldsItBack) {
    const HeldBackCase& c = GetParam();
    constexpr int slow_from = 5'000;
    Simulation s = simulated((c.memory_short ? 100 : 64 * kib) * mib, 480);
    if (c.pressure) {
        s.stall_us = 0;
    }
    if (c.cpu_times_known) {
        s.cpu_times = CpuTimes{};
        s.cpu_times->writes = c.writes_known ? 0 : -1;
        s.cpu_times->traced = c.holder == Holder::tracer_detaching;
    }
    if (c.refaults_per_slot) {
        s.refaulted_pages = 0;
    }
    const auto hold = [&c](Simulation& sim, int slot) {
        if (slot < slow_from) {
            return;
        }
        int64_t held_ms = c.ms_per_slot;
        if (c.ms_per_slot < 0) {
            held_ms = slot % 500 == 0 ? 500 : 0;
        }
        if (c.holder == Holder::tracer_detaching) {
            held_ms = slot == slow_from ? 2'000 : 0;
        }
        if (c.holder == Holder::tracer_detaching && held_ms > 0) {
            sim.cpu_times->traced = false;  // let go after the long stop
        }
        sim.now_ms += held_ms;
        if (sim.stall_us && c.holder == Holder::memory) {
            *sim.stall_us += held_ms * 1000 * 9 / 10;
        }
        if (sim.cpu_times &&
            (c.holder == Holder::cpu_quota || c.holder == Holder::cpu_quota_between_calls ||
             c.holder == Holder::cpu_quota_after_the_times)) {
            sim.cpu_times->waited_us += held_ms * 1000;
        }
        if (sim.cpu_times && (c.holder == Holder::host || c.holder == Holder::reclaim)) {
            sim.cpu_times->ran_us += held_ms * 1000;
        }
        if (sim.cpu_times && c.holder == Holder::job_control && held_ms > 0) {
            ++sim.cpu_times->continued;
        }
        if (sim.cpu_times && c.holder == Holder::other_thread && held_ms > 0) {
            sim.cpu_times->thread = 1 - sim.cpu_times->thread;
        }
        if (sim.cpu_times && c.holder == Holder::reader && held_ms > 0 && c.writes_known) {
            ++sim.cpu_times->writes;  // the report's, held up
        }
        if (sim.refaulted_pages && held_ms > 0) {
            *sim.refaulted_pages += *c.refaults_per_slot;
            if (sim.cpu_times && c.holder == Holder::reclaim && c.own_pages) {
                ++sim.cpu_times->major_faults;
            }
        }
        if (sim.cpu_times && c.holder == Holder::tracer) {
            sim.cpu_times->traced = true;
        }
        if (sim.cpu_times && (c.holder == Holder::page_read || c.holder == Holder::thrash) &&
            held_ms > 0) {
            ++sim.cpu_times->major_faults;
        }
        if (sim.cpu_times && c.holder == Holder::hypervisor) {
            sim.cpu_times->cpu = 0;
            sim.cpu_times->cpu_stolen_us += held_ms * 1000;
            sim.cpu_times->all_stolen_us += held_ms * 1000 * 4;
        }
    };
    if (c.holder == Holder::reader || c.holder == Holder::cpu_quota_between_calls ||
        c.holder == Holder::memory_between_calls || c.holder == Holder::tracer_detaching ||
        c.holder == Holder::job_control || c.holder == Holder::other_thread) {
        s.before_slot = hold;
    } else {
        s.in_creation = hold;
    }
    if (c.holder == Holder::tracer_detaching || c.holder == Holder::cpu_quota_after_the_times) {
        // A short stretch first, from which creation calls are timed and
        // the thread's CPU times read.
        const auto held_from = s.before_slot;
        s.before_slot = [held_from](Simulation& sim, int slot) {
            sim.now_ms += slot == slow_from - 1'000 ? 30 : 0;
            held_from(sim, slot);
        };
    }
    int held_reading_slot = -1;
    const auto hold_once_a_slot = [&hold, &held_reading_slot](Simulation& sim) {
        if (sim.asked_slot != held_reading_slot) {
            held_reading_slot = sim.asked_slot;
            hold(sim, sim.asked_slot);
        }
    };
    if (c.holder == Holder::cpu_quota_between_calls) {
        // The quota runs out while the times before a call are read.
        s.in_cpu_times_read = hold_once_a_slot;
    } else if (c.holder == Holder::cpu_quota_after_the_times) {
        // Or once they are taken: the next reading counts the wait. The
        // times are read every 20 ms of a loop that takes a millisecond a
        // slot.
        s.after_cpu_times_taken = hold_once_a_slot;
        s.ms_per_slot = 1;
        s.in_creation = [](Simulation&, int) {};
    }
    run(s, true, 40'000);
    if (c.refuses) {
        ASSERT_GT(s.stop_slot, slow_from);
        EXPECT_LE(s.stop_slot, slow_from + 2'000);
    } else {
        EXPECT_EQ(s.stop_slot, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, MemoryGuardHeldBack,
    ::testing::Values(
        HeldBackCase{"PressureShowsIt", Holder::memory, true, 30, true},
        // memory.high holds a charge back every 64 pages, for long.
        HeldBackCase{"PressureShowsLongHoldsNowAndThen", Holder::memory, true, -1, true},
        HeldBackCase{"NoPressureFigureSlowCreationsShowIt", Holder::memory, false, 200, true},
        HeldBackCase{"NoPressureFigureLongHoldsNowAndThen", Holder::memory, false, -1, true},
        HeldBackCase{"NoFigureAtAll", Holder::memory, false, -1, true, false},
        HeldBackCase{"NoPressureFigureHeldBetweenTheCalls", Holder::memory_between_calls, false,
                     200, true},
        HeldBackCase{"NoPressureFigureHeldBetweenTheCallsNowAndThen", Holder::memory_between_calls,
                     false, -1, true},
        HeldBackCase{"SlowReaderWithPressure", Holder::reader, true, -1, false},
        HeldBackCase{"SlowReaderWithoutPressure", Holder::reader, false, -1, false},
        HeldBackCase{"SlowReaderWritesUnknown", Holder::reader, false, -1, false, true,
                     std::nullopt, false, false},
        // A terminal that takes each line slowly.
        HeldBackCase{"EveryWriteSlowWithoutPressure", Holder::reader, false, 200, false},
        HeldBackCase{"CpuQuotaSpentWithoutPressure", Holder::cpu_quota, false, -1, false},
        HeldBackCase{"CpuQuotaSpentAtEverySlot", Holder::cpu_quota, false, 200, false},
        HeldBackCase{"CpuQuotaSpentOnceTheTimesAreTaken", Holder::cpu_quota_after_the_times, false,
                     200, false},
        HeldBackCase{"CpuQuotaSpentBetweenTheCalls", Holder::cpu_quota_between_calls, false, 200,
                     false},
        HeldBackCase{"VirtualCpuStalledWithoutPressure", Holder::host, false, -1, false},
        HeldBackCase{"VirtualCpuStolenWithoutPressure", Holder::hypervisor, false, -1, false},
        HeldBackCase{"TracedWithoutPressure", Holder::tracer, false, 200, false},
        HeldBackCase{"TracerStopsItOnceThenLetsGo", Holder::tracer_detaching, false, 0, false},
        HeldBackCase{"StoppedAndContinuedWithoutPressure", Holder::job_control, false, -1, false},
        HeldBackCase{"TimesReadOnTwoThreads", Holder::other_thread, false, 200, false},
        HeldBackCase{"OwnPagesReadBackWithoutPressure", Holder::page_read, false, 200, false},
        HeldBackCase{"ThrashingAtALimitItCannotSee", Holder::thrash, false, -1, true},
        // memory.high over kernel memory alone, past a namespace's root:
        // each call reclaims the program's pages, which it reads in again.
        HeldBackCase{"ReclaimingWhatItReadsAgain", Holder::reclaim, false, 150, true, true, 5000},
        HeldBackCase{"VirtualCpuStalledNothingReadAgain", Holder::host, false, 150, false, true, 0},
        HeldBackCase{"AnotherProcessReadsItsPagesInAgain", Holder::reclaim, false, 150, false, true,
                     5000, false, true, false},
        // 6 MiB in 400 ms: just under 16 MB/s.
        HeldBackCase{"PagesReadInAgainBelowTheRate", Holder::reclaim, false, 400, false, true,
                     1500},
        HeldBackCase{"PagesReadInAgainBelowTheLeast", Holder::reclaim, false, 150, false, true,
                     900},
        HeldBackCase{"SlowReaderWhileAFewPagesComeBack", Holder::reader, false, 200, false, true,
                     50},
        // Near a limit the figures show, the kernel takes back the pages
        // they counted as given back: the figures decide.
        HeldBackCase{"ReclaimingWhereTheFiguresShowMemoryShort", Holder::reclaim, false, 150, false,
                     true, 5000, true},
        // But not a thrash of its own code some sixty times its size a
        // second, in which the kernel holds it for minutes and kills it
        // not: 160 MB each 150 ms.
        HeldBackCase{"ThrashingWhereTheFiguresShowMemoryShort", Holder::reclaim, false, 150, true,
                     true, 40000, true},
        HeldBackCase{"AnotherProcessThrashesWhereTheFiguresShowMemoryShort", Holder::reclaim, false,
                     150, false, true, 40000, true, true, false},
        // There reclaim waits on writeback too, on its way back from a page
        // fault as from a creation.
        HeldBackCase{"HeldBetweenTheCallsWhereTheFiguresShowMemoryShort",
                     Holder::memory_between_calls, false, 200, false, true, std::nullopt, true}),
    [](const ::testing::TestParamInfo<HeldBackCase>& info) {
        return std::string(info.param.name);
    });

// What of a stretch the thread was awake: its run, its wait for a CPU, and
// what a hypervisor stole from the CPU it was on, or from all of them where
// it moved; nothing stolen where the steal was not read.
TEST(CpuTimes, CountWhatWasNoSleep) {
    struct Case {
        const char* name;
        CpuTimes before;
        CpuTimes after;
        int64_t awake_us;
    };
    const Case cases[] = {
        {"RunAndWait", {100, 50}, {300, 250}, 400},
        {"StolenHere", {0, 0, 2, 1000, 9000}, {10, 0, 2, 31000, 99000}, 30010},
        {"MovedElsewhere", {0, 0, 2, 1000, 9000}, {10, 0, 5, 1000, 99000}, 90010},
        {"StealNotReadAfter", {0, 0, 2, 1000, 9000}, {10, 0}, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(time_awake_us(c.before, c.after), c.awake_us) << c.name;
    }
}

// memory.high past a namespace's root, as the kernel holds it: the loop
// runs for seconds, then each 64 pages charged are held back longer than
// the last, up to two seconds. The guard must stop at the first hold, not
// weigh it against all the time since it last looked at the pressure, also
// where its first looks at the pressure failed.
struct FirstHoldCase {
    const char* name;
    int pressure_from_slot;  // before it, the pressure file cannot be read
};

std::ostream& operator<<(std::ostream& out, const FirstHoldCase& c) {
    return out << c.name;
}

class MemoryGuardFirstHold : public ::testing::TestWithParam<FirstHoldCase> {};

TEST_P(MemoryGuardFirstHold, StopsAtTheFirstHoldOfALimitItCannotSee) {
    constexpr int first_hold = 60'000;
    constexpr int slots_a_batch = 500;
    const int pressure_from_slot = GetParam().pressure_from_slot;
    Simulation s = simulated(64 * kib * mib, 480);
    int holds = 0;
    int64_t held_ms = 0;
    int64_t stall_us = 0;
    s.before_slot = [&](Simulation& sim, int slot) {
        sim.now_ms += slot % 20 == 0 ? 1 : 0;
        sim.stall_us.reset();
        if (slot >= pressure_from_slot) {
            sim.stall_us = stall_us;
        }
    };
    s.in_creation = [&](Simulation& sim, int slot) {
        if (slot >= first_hold && (slot - first_hold) % slots_a_batch == 0) {
            const int64_t hold_ms = std::min<int64_t>(2'000, int64_t{100} << (2 * holds));
            ++holds;
            held_ms += hold_ms;
            sim.now_ms += hold_ms;
            stall_us += hold_ms * 1000;
            if (sim.stall_us) {
                sim.stall_us = stall_us;
            }
        }
    };
    run(s, true, 200'000);
    ASSERT_GE(s.stop_slot, first_hold);
    EXPECT_LE(s.stop_slot, first_hold + 2 * MemoryGuard::max_slots_between_clock_looks);
    EXPECT_EQ(holds, 1) << "held for " << held_ms << " ms in all";
}

INSTANTIATE_TEST_SUITE_P(Holds, MemoryGuardFirstHold,
                         ::testing::Values(FirstHoldCase{"PressureReadable", 0},
                                           FirstHoldCase{"FirstReadsFail", 20'000}),
                         [](const ::testing::TestParamInfo<FirstHoldCase>& info) {
                             return std::string(info.param.name);
                         });

// A pressure total that grows faster than time is not one counter (the
// file it is read from changed, or lies): at a slow reader's pause it is
// no hold, and the loop goes on.
TEST(MemoryGuard, APressureTotalThatOutrunsTheClockIsNoHold) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.stall_us = 0;
    s.before_slot = [](Simulation& sim, int slot) {
        sim.now_ms += slot % 20 == 0 ? 1 : 0;
        if (slot % 800 == 0) {
            sim.now_ms += 25;
        }
        if (slot == 30'400) {  // at a pause
            *sim.stall_us += int64_t{5'000} * 1000;
        }
    };
    run(s, true, 60'000);
    EXPECT_EQ(s.stop_slot, -1);
}

// Moved into a group that has read many pages in again over its life: the
// jump from the last group's figure to its is no thrash.
TEST(MemoryGuard, TakesAnotherGroupsRefaultsForNoThrash) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.cpu_times = CpuTimes{};
    s.refaulted_pages = 0;
    s.before_slot = [](Simulation& sim, int slot) {
        sim.now_ms += slot >= 5'000 ? 30 : (slot % 20 == 0 ? 1 : 0);
        sim.cpu_times->major_faults += slot >= 5'000 ? 1 : 0;  // its own pages read in
        if (slot == 6'000) {
            sim.groups_found = 2;
            sim.refaulted_pages_elsewhere = int64_t{1} << 30;
        }
    };
    run(s, true, 8'000);
    EXPECT_EQ(s.stop_slot, -1);
}

// A slow stretch that memory did not cause: the pressure figure stays
// flat, and nothing is refused however slow the loop is.
TEST(MemoryGuard, ASlowLoopWithNoWaitOnMemoryGoesOn) {
    Simulation s = simulated(64 * kib * mib, 480);
    s.stall_us = 0;
    s.ms_per_slot = 40;
    run(s, true, 2'000);
    EXPECT_EQ(s.stop_slot, -1);
}

// A batch charged ahead on each of `cpus` CPUs but the program's, and
// `counter` left on the group's counter; mutexes of 480 bytes.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a count of CPUs and bytes
Simulation warmed_but_this_cpu(size_t cpus, int64_t counter) {
    Simulation s = simulated(counter, 480);
    s.kernel.charged_ahead.assign(cpus, batch);
    s.kernel.charged_ahead[0] = 0;
    s.kernel.charges_batches = true;
    return s;
}

// A group that other processes charged on many CPUs just before: its
// counter is nearly full, the rest charged ahead on CPUs the program is not
// on. The guard uses those up, a CPU at a time, where it can move, never
// taking the counter below what the end of the run needs.
TEST(MemoryGuard, UsesWhatOtherCpusChargedAhead) {
    const auto warmed = [](bool may_move, int64_t counter = 200 * kib) {
        Simulation s = simulated(counter, 480);
        s.kernel.charged_ahead = {0, batch, 0, batch, batch, 0, batch, batch};
        s.kernel.charges_batches = true;
        s.may_move = may_move;
        s.may_ask_for_drain = false;
        run(s, true);
        return s;
    };
    const Simulation moving = warmed(true);
    EXPECT_EQ(moving.kernel.killed_at_slot, -1);
    EXPECT_GE(moving.left_at_end, 0);
    EXPECT_TRUE(moving.settled);
    const int64_t within_reach = 200 * kib + 5 * batch - MemoryGuard::least_reserve_bytes;
    EXPECT_GE(moving.stop_slot - first_slot, within_reach / 480 * 2 / 3)
        << "after " << moving.moves << " moves";
    const Simulation staying = warmed(false);
    EXPECT_EQ(staying.kernel.killed_at_slot, -1);
    EXPECT_LT(staying.stop_slot - first_slot, (200 * kib) / 480);
    // A counter that still holds a batch and a little: a move to a CPU
    // with nothing charged ahead would charge a batch there and leave the
    // counter short of what the end of the run needs, so none is made.
    const Simulation batch_left = warmed(true, batch + 20 * kib);
    EXPECT_EQ(batch_left.kernel.killed_at_slot, -1);
    EXPECT_GE(batch_left.left_at_end, 0);

    // Many CPUs charged ahead, and the table's growth at 4,096 to come: the
    // guard moves on as soon as a stretch was charged to the counter, even
    // while the counter still allows more, so that it still holds the
    // growth when it comes.
    Simulation many = warmed_but_this_cpu(12, 180 * kib);
    many.may_ask_for_drain = false;
    run(many, true);
    EXPECT_EQ(many.kernel.killed_at_slot, -1);
    EXPECT_GE(many.left_at_end, 0);
    const int64_t many_within_reach =
        180 * kib + 11 * batch - table_bytes(8'192) - MemoryGuard::least_reserve_bytes;
    EXPECT_GT(many.stop_slot, 4'096) << "after " << many.moves << " moves";
    EXPECT_GE(many.stop_slot - first_slot, many_within_reach / 480 * 4 / 5);
}

// This CPU has just charged a batch ahead, leaving the counter short: the
// guard stays on it and uses the batch, where nothing is left elsewhere.
TEST(MemoryGuard, UsesTheBatchThisCpuChargedAhead) {
    Simulation s = simulated(batch + 40 * kib, 480);
    s.kernel.charged_ahead = {0, 0, 0, 0};
    s.kernel.charges_batches = true;
    run(s, true);
    EXPECT_EQ(s.kernel.killed_at_slot, -1);
    EXPECT_GE(s.left_at_end, 0);
    // All of the batch but what the table's growth at 512 took of it.
    EXPECT_GE(s.stop_slot - first_slot, (batch - table_bytes(1'024)) / 480 * 9 / 10);
    EXPECT_TRUE(s.settled);
}

// The warming left the counter with little more than the least reserve,
// and megabytes charged ahead on the other CPUs. Where the kernel cannot be
// asked for them, the guard goes on where it can reach them, and never
// stops at nothing, up to the first growth of the table that the counter
// cannot pay.
TEST(MemoryGuard, GoesOnFromACounterJustAboveTheLeastReserve) {
    Simulation s = warmed_but_this_cpu(15, 16 * kib);  // as measured after a warming
    s.cpus = 15;
    s.may_ask_for_drain = false;
    run(s, true);
    EXPECT_EQ(s.kernel.killed_at_slot, -1);
    EXPECT_GE(s.left_at_end, 0);
    // 64 on a 64-bit kernel; a 32-bit program foresees a 32-bit one's 32.
    const int64_t first_growth = next_table_growth_after(first_slot);
    EXPECT_GE(s.stop_slot, first_growth - 4) << "after " << s.moves << " moves";
    EXPECT_LT(s.stop_slot, first_growth);
}

// The same warming, where the kernel can be asked: it gives every CPU's
// pages back at the first ask, and the guard goes on to about where all of
// them and the counter would take it. Where what the statistics showed
// charged ahead was another process's growth, an ask gives nothing back,
// and none is made again.
TEST(MemoryGuard, AsksTheKernelForWhatOtherCpusChargedAhead) {
    Simulation s = warmed_but_this_cpu(15, 16 * kib);
    s.cpus = 15;
    s.host_shown = true;
    run(s, true);
    EXPECT_EQ(s.kernel.killed_at_slot, -1);
    EXPECT_GE(s.left_at_end, 0);
    EXPECT_EQ(s.drain_asks, 1);
    const int64_t all = 16 * kib + 14 * batch - table_bytes(8'192) - MemoryGuard::reserve_bytes;
    EXPECT_GE(s.stop_slot - first_slot, all / 480 * 9 / 10) << "after " << s.drain_asks << " asks";

    Simulation phantom = simulated(100 * kib, 480);
    phantom.cpus = 15;
    phantom.host_shown = true;
    phantom.unshown_usage = 2 * mib;
    run(phantom, true);
    EXPECT_EQ(phantom.kernel.killed_at_slot, -1);
    EXPECT_GE(phantom.left_at_end, 0);
    EXPECT_EQ(phantom.drain_asks, MemoryGuard::drain_asks_max / 2);
    EXPECT_LT(phantom.stop_slot - first_slot, (100 * kib) / 480);

    // A parent with little more room than the group: the read-ahead may
    // fill its counter too, and no other process may be below it.
    // (64 KiB more, and less than what the other CPUs may charge meanwhile.)
    for (const int64_t above : {int64_t{64} * kib, 2 * mib, int64_t{64} * mib}) {
        Simulation nested = warmed_but_this_cpu(15, 16 * kib);
        nested.cpus = 15;
        nested.host_shown = true;
        nested.parent_room_above = above;
        run(nested, true);
        EXPECT_EQ(nested.kernel.killed_at_slot, -1);
        EXPECT_EQ(nested.drain_level, above < 8 * mib ? 1 : 0) << above;
    }

    // Past a memory.high the read-ahead meets no full counter, and the
    // kernel would hold the program back: no ask.
    // Nor where the host has swap, or its figures are unknown: the reclaim
    // before the drain could swap the program's own memory out; nor beside
    // dirty page cache, on whose writeback it could wait.
    const std::vector<std::pair<const char*, std::function<void(Simulation&)>>> no_ask{
        {"memory.high", [](Simulation& s) { s.limit_is_high = true; }},
        {"swap", [](Simulation& s) { s.host_swap = int64_t{1} << 30; }},
        {"no host figures", [](Simulation& s) { s.host_shown = false; }},
        {"dirty page cache", [](Simulation& s) { s.dirty = 512 * kib; }},
    };
    for (const auto& [name, state] : no_ask) {
        Simulation left_alone = warmed_but_this_cpu(15, 16 * kib);
        left_alone.cpus = 15;
        left_alone.host_shown = true;
        left_alone.may_move = false;
        state(left_alone);
        run(left_alone, true);
        EXPECT_EQ(left_alone.kernel.killed_at_slot, -1) << name;
        EXPECT_EQ(left_alone.drain_asks, 0) << name;
    }
}

// The kernel's own growth points, against the model the guard plans with.
TEST(DescriptorTable, GrowsWhereTheKernelDoes) {
    int64_t modelled = 0;
    Kernel kernel;
    kernel.available = int64_t{1} << 40;
    for (int slot = 0; slot < 70'000; ++slot) {
        const int64_t before = kernel.available + kernel.pending_free;
        take_descriptor(kernel, slot);
        const int64_t grown = before - kernel.available - kernel.pending_free;
        if (grown > 0) {
            EXPECT_GT(table_growth_bytes(slot), 0) << "a growth at " << slot << " not foreseen";
            EXPECT_GE(table_growth_bytes(slot), grown) << slot;
        }
        modelled += table_growth_bytes(slot);
    }
    EXPECT_EQ(table_growth_between(0, 69'999), modelled);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(table_growth_bytes(32), 0);
        EXPECT_EQ(table_growth_bytes(100), 0);
    } else {
        // A 32-bit kernel grows at 32, straight to 256 slots.
        EXPECT_GT(table_growth_bytes(32), 256 * 4);
    }
}

}  // namespace
