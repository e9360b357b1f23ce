// The memory guard's decisions against a simulated kernel, and the readers
// of cgroup and /proc texts against faked trees.

#include "memory_guard.h"
#include "memory_readings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int first_slot = 3;
constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;

// A simulated kernel's memory and descriptor table. The table starts with
// 64 slots and, when a descriptor past its end is taken, doubles: a pointer
// and two bits a slot. The old table is freed at the next creation.
struct Kernel {
    int64_t available;  // bytes, as the kernel knows it
    int table_slots = 64;
    int64_t pending_free = 0;
    int killed_at_slot = -1;  // where memory ran out, if it did
};

// Takes descriptor `slot`, after what it costs besides the table has been
// taken from `available`.
void take_descriptor(Kernel& kernel, int slot) {
    kernel.available += kernel.pending_free;
    kernel.pending_free = 0;
    if (slot >= kernel.table_slots) {
        const int64_t old_table = int64_t{kernel.table_slots} * 8 + kernel.table_slots / 4;
        kernel.table_slots *= 2;
        kernel.available -= int64_t{kernel.table_slots} * 8 + kernel.table_slots / 4;
        kernel.pending_free = old_table;
    }
    if (kernel.available < 0 && kernel.killed_at_slot < 0) {
        kernel.killed_at_slot = slot;
    }
}

struct Simulation {
    Kernel kernel;
    int64_t cost_per_mutex;   // what one more mutex costs the kernel
    bool charged_in_batches;  // usage read in steps of 64 pages, ahead
    int stop_slot = -1;       // where the guard refused
    int64_t left_at_end = 0;  // what is left once the file probe has its file
    int readings = 0;
};

constexpr int64_t batch = int64_t{64} * 4096;

// Creates mutexes at rising slots until the guard refuses (or, without a
// guard, until memory runs out), charging each as the kernel would. A
// reading opens a file for a moment in the slot asked for, and after the
// refusal the file probe takes a descriptor there too.
void run(Simulation& s, bool guarded, int last_slot = 20'000'000) {
    Kernel& kernel = s.kernel;
    int asked_slot = 0;
    MemoryGuard guard(
        [&]() -> std::optional<int64_t> {
            take_descriptor(kernel, asked_slot);
            if (!s.charged_in_batches) {
                return kernel.available;
            }
            // Each CPU charges ahead in batches, so usage reads high: what
            // is available reads low, by up to a batch.
            return kernel.available - (batch - kernel.available % batch) % batch;
        },
        [] { return int64_t{0}; });
    for (int slot = first_slot; slot <= last_slot && kernel.killed_at_slot < 0; ++slot) {
        asked_slot = slot;
        if (guarded && !guard.allows(slot)) {
            s.stop_slot = slot;
            kernel.available -= 1024;  // the file probe's file
            take_descriptor(kernel, slot);
            s.left_at_end = kernel.available;
            break;
        }
        kernel.available -= s.cost_per_mutex;
        take_descriptor(kernel, slot);
    }
    s.readings = guard.readings();
}

struct LimitCase {
    const char* name;
    int64_t available;
    int64_t cost_per_mutex;
    bool charged_in_batches;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
    return out << c.name;
}

class MemoryGuardUnderALimit : public ::testing::TestWithParam<LimitCase> {};

// The guard must stop before memory runs out, keep the reserve for the rest
// of the run, and stop close to where an unguarded loop would be killed.
TEST_P(MemoryGuardUnderALimit, StopsCloseToTheEndWithTheReserveKept) {
    const LimitCase& c = GetParam();
    Simulation unguarded{{c.available}, c.cost_per_mutex, c.charged_in_batches};
    run(unguarded, false);
    ASSERT_GT(unguarded.kernel.killed_at_slot, 0) << "the limit should end an unguarded loop";

    Simulation guarded{{c.available}, c.cost_per_mutex, c.charged_in_batches};
    run(guarded, true);

    EXPECT_EQ(guarded.kernel.killed_at_slot, -1) << "memory ran out under the guard";
    ASSERT_GT(guarded.stop_slot, 0);
    // The file probe has had its descriptor, and the reserve is still there.
    EXPECT_GE(guarded.left_at_end, MemoryGuard::reserve_bytes - 1024);
    const int mutexes = guarded.stop_slot - first_slot;
    const int unguarded_mutexes = unguarded.kernel.killed_at_slot - first_slot;
    EXPECT_GE(mutexes, unguarded_mutexes * 9 / 10)
        << "stopped at " << mutexes << " where the kill comes at " << unguarded_mutexes;
    // Readings grow with the logarithm of the headroom, and run slot by
    // slot only over the last few steps (a batch, where usage reads in
    // batches).
    const int64_t last_steps = (c.charged_in_batches ? batch : 0) / c.cost_per_mutex + 64;
    EXPECT_LE(guarded.readings, 64 + last_steps) << guarded.readings << " readings";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MemoryGuardUnderALimit,
    ::testing::Values(LimitCase{"FourMiB", 4 * mib, 480, false},
                      LimitCase{"FourMiBReadInBatches", 4 * mib, 480, true},
                      LimitCase{"EightMiBReadInBatches", 8 * mib, 480, true},
                      LimitCase{"SixtyFourMiB", 64 * mib, 480, false},
                      // A kernel whose objects cost more than the guard first assumes,
                      // up to twice as much.
                      LimitCase{"CostlierThanAssumed", 16 * mib, 7 * kib, false},
                      LimitCase{"CheaperThanAssumed", 4 * mib, 64, false},
                      // Memory runs out right where the table must double at 8192: the
                      // growth (about 132 KiB) cannot be made, and must be foreseen.
                      LimitCase{"EndsAtATableGrowth", int64_t{8189} * 480 + 100 * kib, 480, false}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(MemoryGuard, ReadsOnceWhereMemoryIsPlentiful) {
    Simulation s{{64 * kib * mib}, 480, false};
    run(s, true, 1'000'000);
    EXPECT_EQ(s.stop_slot, -1);
    EXPECT_EQ(s.readings, 1);
}

// A limit lowered while the program runs, or a run held up by a slow reader
// of its report: a reading older than its lifetime is taken again, within
// a few hundred slots.
TEST(MemoryGuard, ReadsAgainOnceTheLastReadingIsStale) {
    int64_t available = 64 * kib * mib;
    int64_t now_ms = 0;
    MemoryGuard guard([&available]() -> std::optional<int64_t> { return available; },
                      [&now_ms] { return now_ms; });
    for (int slot = first_slot; slot < 10'000; ++slot) {
        ASSERT_TRUE(guard.allows(slot));
    }
    EXPECT_EQ(guard.readings(), 1) << "a run at full speed reads once";

    available = MemoryGuard::reserve_bytes;  // the limit is lowered
    now_ms += MemoryGuard::reading_lifetime_ms;
    int refused_at = -1;
    for (int slot = 10'000; slot < 20'000 && refused_at < 0; ++slot) {
        if (!guard.allows(slot)) {
            refused_at = slot;
        }
    }
    ASSERT_GT(refused_at, 0) << "the lowered limit was never seen";
    EXPECT_LE(refused_at, 10'000 + MemoryGuard::slots_between_clock_looks);
}

TEST(MemoryGuard, RefusesNothingWhenMemoryCannotBeRead) {
    int calls = 0;
    MemoryGuard guard(
        [&calls]() -> std::optional<int64_t> {
            ++calls;
            return std::nullopt;
        },
        [] { return int64_t{0}; });  // time stands still: only the slots count
    for (int slot = first_slot; slot < 1'000'000; ++slot) {
        ASSERT_TRUE(guard.allows(slot)) << slot;
    }
    // It looks again as the table doubles, in case the failure passes.
    EXPECT_LE(calls, 20);
}

TEST(MemoryGuard, RefusesFromTheFirstMutexWhenNothingIsLeft) {
    MemoryGuard guard([]() -> std::optional<int64_t> { return 0; });
    EXPECT_FALSE(guard.allows(first_slot));
    EXPECT_FALSE(guard.allows(first_slot));
}

TEST(MemoryGuard, AllowsAgainOnceMemoryIsFreed) {
    int64_t available = MemoryGuard::reserve_bytes;
    MemoryGuard guard([&available]() -> std::optional<int64_t> { return available; });
    EXPECT_FALSE(guard.allows(first_slot));
    available = 64 * mib;
    EXPECT_TRUE(guard.allows(first_slot));
}

// --- Where the memory cgroups are ---------------------------------------------

struct LevelsCase {
    const char* name;
    const char* proc_self_cgroup;
    const char* mountinfo;
    std::vector<std::string> directories;  // own group first
};

std::ostream& operator<<(std::ostream& out, const LevelsCase& c) {
    return out << c.name;
}

class MemoryCgroupLevels : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(MemoryCgroupLevels, MapsTheGroupOntoTheMountedHierarchy) {
    const LevelsCase& c = GetParam();
    std::vector<std::string> directories;
    for (const CgroupLevel& level : memory_cgroup_levels({c.proc_self_cgroup, c.mountinfo})) {
        directories.push_back(level.directory + (level.unified ? " (v2)" : " (v1)"));
    }
    EXPECT_EQ(directories, c.directories);
}

constexpr const char* v2_mount =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* v1_mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, MemoryCgroupLevels,
    ::testing::Values(
        LevelsCase{"Version2",
                   "0::/user.slice/session-1.scope\n",
                   v2_mount,
                   {"/sys/fs/cgroup/user.slice/session-1.scope (v2)",
                    "/sys/fs/cgroup/user.slice (v2)", "/sys/fs/cgroup (v2)"}},
        LevelsCase{"Version2AtTheRoot", "0::/\n", v2_mount, {"/sys/fs/cgroup (v2)"}},
        // Hybrid: memory in version 1, and the unified tree beside it.
        LevelsCase{
            "Version1",
            "4:memory:/process_api/job\n3:cpu:/\n0::/\n",
            v1_mounts,
            {"/sys/fs/cgroup/memory/process_api/job (v1)", "/sys/fs/cgroup/memory/process_api (v1)",
             "/sys/fs/cgroup/memory (v1)", "/sys/fs/cgroup/unified (v2)"}},
        LevelsCase{"Version1WithControllersTogether",
                   "5:cpu,memory:/g\n",
                   "40 32 0:40 / /cg rw - cgroup cgroup rw,cpu,memory\n",
                   {"/cg/g (v1)", "/cg (v1)"}},
        // A container that mounts its own part of the tree at the usual
        // place: the group's path lies under the mount's root.
        LevelsCase{"ContainerMountingItsOwnPart",
                   "4:memory:/docker/abc/inner\n",
                   "50 40 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
                   {"/sys/fs/cgroup/memory/inner (v1)", "/sys/fs/cgroup/memory (v1)"}},
        // The first mount shows another part of the tree; a later one shows
        // all of it.
        LevelsCase{"WholeTreeMountedAfterAPart",
                   "4:memory:/limited/job\n",
                   "50 40 0:33 /other /mnt/part rw - cgroup cgroup rw,memory\n"
                   "51 40 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                   {"/sys/fs/cgroup/memory/limited/job (v1)", "/sys/fs/cgroup/memory/limited (v1)",
                    "/sys/fs/cgroup/memory (v1)"}},
        LevelsCase{"GroupOutsideWhatIsMounted",
                   "4:memory:/elsewhere\n",
                   "50 40 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
                   {}},
        // A group outside a cgroup namespace's root shows as /.. paths.
        LevelsCase{"OutsideTheNamespaceRoot", "0::/../../sibling\n", v2_mount, {}},
        LevelsCase{"EscapedMountPoint",
                   "0::/a\n",
                   "30 25 0:26 / /mnt/cgroup\\040tree rw - cgroup2 cgroup2 rw\n",
                   {"/mnt/cgroup tree/a (v2)", "/mnt/cgroup tree (v2)"}},
        LevelsCase{"NoMemoryHierarchyMounted",
                   "4:memory:/a\n",
                   "22 28 0:21 / /proc rw,relatime - proc proc rw\n",
                   {}},
        LevelsCase{"Unreadable", "", "", {}}),
    [](const ::testing::TestParamInfo<LevelsCase>& info) { return std::string(info.param.name); });

// --- What a level has left ----------------------------------------------------

void write_level(const fs::path& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, text] : files) {
        write_file(dir / name, text);
    }
}

TEST(CgroupLevelAvailable, CountsTheLimitLessUsagePlusInactiveFilePages) {
    TempDir tree;
    write_level(tree / "v2", {{"memory.max", "4194304\n"},
                              {"memory.current", "1048576\n"},
                              {"memory.high", "1024\n"},
                              {"memory.stat",
                               "anon 4096\nfile 16384\nactive_file 8192\n"
                               "inactive_file 12288\nfile_dirty 2048\n"
                               "file_writeback 2048\nslab 100\n"}});
    write_level(tree / "v1", {{"memory.limit_in_bytes", "4194304\n"},
                              {"memory.usage_in_bytes", "1048576\n"},
                              {"memory.stat",
                               "inactive_file 4096\ntotal_inactive_file 12288\n"
                               "total_dirty 4096\n"}});
    // Counted lazily: for a moment more inactive pages than file pages.
    write_level(tree / "v1-stale", {{"memory.limit_in_bytes", "4194304\n"},
                                    {"memory.usage_in_bytes", "4194304\n"},
                                    {"memory.stat",
                                     "total_cache 90112\n"
                                     "total_inactive_file 192512\n"}});
    write_level(tree / "v2-all-dirty", {{"memory.max", "4194304\n"},
                                        {"memory.current", "4194304\n"},
                                        {"memory.stat", "inactive_file 4096\nfile_dirty 8192\n"}});
    write_level(tree / "v2-unlimited", {{"memory.max", "max\n"}, {"memory.current", "1\n"}});
    write_level(tree / "v1-unlimited", {{"memory.limit_in_bytes", "9223372036854771712\n"},
                                        {"memory.usage_in_bytes", "1\n"}});
    write_level(tree / "v2-no-stat",
                {{"memory.max", "4194304\n"}, {"memory.current", "4194304\n"}});
    write_level(tree / "v2-no-usage", {{"memory.max", "4194304\n"}});
    write_level(tree / "v2-root", {{"memory.current", "1048576\n"}});

    const auto available = [&tree](const char* name, bool unified) {
        return cgroup_level_available({(tree / name).string(), unified});
    };
    // memory.high throttles and is not a limit; pages still to be written
    // back cannot be reclaimed in time.
    EXPECT_EQ(available("v2", true), 4194304 - 1048576 + 12288 - 2048 - 2048);
    // Version 1's usage covers the subtree, and so does total_inactive_file.
    EXPECT_EQ(available("v1", false), 4194304 - 1048576 + 12288 - 4096);
    EXPECT_EQ(available("v2-all-dirty", true), 0);
    EXPECT_EQ(available("v1-stale", false), 90112);
    EXPECT_EQ(available("v2-unlimited", true), std::nullopt);
    EXPECT_EQ(available("v1-unlimited", false), std::nullopt);
    EXPECT_EQ(available("v2-no-stat", true), 0);
    EXPECT_EQ(available("v2-no-usage", true), std::nullopt);
    EXPECT_EQ(available("v2-root", true), std::nullopt);
    EXPECT_EQ(available("missing", true), std::nullopt);
}

// A faked version 2 tree, found through a faked mountinfo: the limit set
// on an ancestor binds, as it does for the kernel.
TEST(CgroupLevelAvailable, FindsTheLeastAlongAFakedVersion2Tree) {
    TempDir tree;
    const fs::path root = tree / "cgroup";
    write_level(root, {{"memory.current", "900000000\n"}});
    write_level(root / "parent", {{"memory.max", "8388608\n"},
                                  {"memory.current", "6291456\n"},
                                  {"memory.stat", "inactive_file 0\n"}});
    write_level(root / "parent/job", {{"memory.max", "max\n"}, {"memory.current", "6291456\n"}});
    const std::string mountinfo = "30 25 0:26 / " + root.string() + " rw - cgroup2 cgroup2 rw\n";

    std::optional<int64_t> least;
    for (const CgroupLevel& level : memory_cgroup_levels({"0::/parent/job\n", mountinfo})) {
        const std::optional<int64_t> available = cgroup_level_available(level);
        if (available && (!least || *available < *least)) {
            least = available;
        }
    }
    EXPECT_EQ(least, 8388608 - 6291456);
}

TEST(HostAvailable, KeepsTheFloorOutOfReach) {
    EXPECT_EQ(host_floor_bytes(4 * kib * mib), 128 * mib);
    EXPECT_EQ(host_floor_bytes(64 * kib * mib), kib * mib);
    EXPECT_EQ(host_available("MemTotal:        4194304 kB\nMemFree:  1 kB\n"
                             "MemAvailable:    1048576 kB\n"),
              1024 * mib - 128 * mib);
    // Below the floor there is less than nothing.
    EXPECT_EQ(host_available("MemTotal: 4194304 kB\nMemAvailable: 0 kB\n"), -128 * mib);
    // Kernels before 3.14 have no MemAvailable.
    EXPECT_EQ(host_available("MemTotal: 4194304 kB\nMemFree: 1048576 kB\n"), std::nullopt);
}

}  // namespace
