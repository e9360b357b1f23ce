// The memory guard's readings: the kernel's files read as untrusted input,
// the groups found in faked trees, and what each level has left.

#include "memory_readings.h"
#include "cgroup_levels.h"
#include "kernel_files.h"
#include "own_image.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Only the addresses of these two symbols mean anything; nothing is stored in them that may be
// read. The OwnImage test takes &__executable_start as the first byte of the program and &etext as
// the end of its code.
extern "C" char __executable_start;  // NOLINT: the linker's own names
extern "C" char etext;               // NOLINT

namespace {

constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;

// --- Reading the kernel's files --------------------------------------------

TEST(KernelFiles, ReadsOnlyWholeSmallRegularFiles) {
    TempDir dir;
    write_file(dir / "small", "4096\n");
    // 100,000 bytes cannot fit the 256-byte buffer below. The read has to fail rather than return
    // the first 256 bytes, because a figure cut short would still parse as a number.
    write_file(dir / "large", std::string(100'000, '7'));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    char buffer[256];
    struct Case {
        fs::path path;
        ReadStatus status;
    };
    // The statuses part a file that is not there from one that is there but cannot be used. A path
    // that runs through a regular file, as small/below does, counts as absent like a name that
    // does not exist. A directory, a fifo and an endless device fail, although each of them
    // exists.
    const Case cases[] = {
        {dir / "small", ReadStatus::ok},          {dir / "large", ReadStatus::failed},
        {dir / "fifo", ReadStatus::failed},       {"/dev/zero", ReadStatus::failed},
        {dir.path(), ReadStatus::failed},         {dir / "missing", ReadStatus::absent},
        {dir / "small/below", ReadStatus::absent}};
    for (const Case& c : cases) {
        EXPECT_EQ(read_small_file(c.path.c_str(), buffer, sizeof buffer).status, c.status)
            << c.path;
    }
    // The text comes back with its newline still on, so whatever parses it has to accept one.
    EXPECT_EQ(read_small_file((dir / "small").c_str(), buffer, sizeof buffer).text, "4096\n");
}

TEST(KernelFiles, ReadsLinesThroughABoundedBuffer) {
    TempDir dir;
    // Three times the buffer, so the line cannot fit whole wherever it happens to start. It must
    // be passed over and counted, neither cut short nor split into several lines.
    const std::string long_line(LineReader::buffer_size * 3, 'x');
    // The last line has no newline, and it still has to be returned.
    write_file(dir / "lines", "one\n" + long_line + "\ntwo\nthree");
    // The second argument is the budget for the whole file in bytes, apart from the fixed buffer
    // that bounds a single line.
    LineReader lines((dir / "lines").c_str(), 1 << 20);
    std::vector<std::string> read;
    while (const auto line = lines.next()) {
        // Each line is copied into a string of its own before next() is called again, so the list
        // does not depend on the reader's buffer.
        read.emplace_back(*line);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two", "three"}));
    // next() returns nothing both at the end of the file and on a failure, so a caller must ask
    // status() after the loop to know whether it saw every line.
    EXPECT_EQ(lines.status(), ReadStatus::ok);
    EXPECT_EQ(lines.lines_passed_over(), 1);

    // More than it may read in all is a failure, not a figure.
    LineReader bounded((dir / "lines").c_str(), 1000);
    // The lines do not matter here. The loop only drains the reader until next() gives up, because
    // the failure shows in status() once the budget of 1000 bytes is spent.
    while (bounded.next()) {
    }
    EXPECT_EQ(bounded.status(), ReadStatus::failed);
}

TEST(KernelFiles, HoldsEveryFigureWhereSumsCannotOverflow) {
    // Leading blanks are skipped and whatever follows the digits is ignored, so "12 kB" gives 12
    // and the caller multiplies by 1024. A count too long for 64 bits is held at figure_max
    // instead of wrapping round. A negative or empty text gives nothing, which a caller can tell
    // from a real zero.
    EXPECT_EQ(parse_count("4096\n"), 4096);
    EXPECT_EQ(parse_count("  12 kB"), 12);
    EXPECT_EQ(parse_count("9223372036854775807"), figure_max);
    EXPECT_EQ(parse_count(std::string(400, '9')), figure_max);
    EXPECT_EQ(parse_count("-1"), std::nullopt);
    EXPECT_EQ(parse_count(""), std::nullopt);
    // The product is held at the same ceiling: figure_max times 1024 stays figure_max, while 3
    // times 1024 is the plain 3072.
    EXPECT_EQ(held_product(figure_max, 1024), figure_max);
    EXPECT_EQ(held_product(3, 1024), 3072);
    EXPECT_EQ(field_value("anon 5\ninactive_file 7\n", "inactive_file "), 7);
    // The key has to match from the start of a line. Otherwise version 1's total_inactive_file,
    // which takes in the groups below, would be taken for the group's own inactive_file.
    EXPECT_EQ(field_value("total_inactive_file 7\n", "inactive_file "), std::nullopt);
}

// --- Finding the groups ------------------------------------------------------

struct LevelsCase {
    const char* name;
    // Written to the faked file as it stands, without replacing ROOT, since the paths in it are
    // group paths within the hierarchy and not directories.
    std::string proc_self_cgroup;
    std::string mountinfo;                             // ROOT stands for the faked tree's directory
    std::vector<std::string> directories;              // own group first; ROOT as above
    // Paths below the faked root, each starting with a slash. The test creates each of them with a
    // process list that holds the id it searches for.
    std::vector<std::string> groups_listing_us = {};   // faked cgroup.procs
    // Also paths below the faked root. Each is created with its memory.use_hierarchy file set to
    // 0.
    std::vector<std::string> unshared_hierarchy = {};  // use_hierarchy 0
};

std::ostream& operator<<(std::ostream& out, const LevelsCase& c) {
    return out << c.name;
}

// Replaces every ROOT in the text, not just the first, because a mount table may name the faked
// tree on more than one line, as OwnGroupBoundOverTheWholeTree does.
std::string with_root(std::string text, const std::string& root) {
    for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
        text.replace(at, 4, root);
    }
    return text;
}

class MemoryCgroupLevels : public ::testing::TestWithParam<LevelsCase> {};

// Each case builds a small tree and the two /proc files, runs find_memory_cgroups on them, and
// flattens the result into one list of directories tagged with the cgroup version. The list is
// compared in order, so the test also fixes that levels run from the process's own group outwards.
TEST_P(MemoryCgroupLevels, FindsTheGroupAndItsVisibleAncestors) {
    const LevelsCase& c = GetParam();
    TempDir tree;
    const std::string root = (tree / "cg").string();
    fs::create_directories(root);
    for (const std::string& group : c.groups_listing_us) {
        fs::create_directories(root + group);
        // The id searched for, 4242, stands between two others, so the whole list has to be read.
        // The siblings made below list only process 1, so a group at the right depth is not
        // enough: it must list the right process.
        write_file(root + group + "/cgroup.procs", "1\n4242\n77\n");
    }
    for (const std::string& group : c.groups_listing_us) {
        // A sibling at the same depth that lists another process.
        const fs::path other = fs::path(root + group).parent_path() / "zz-other";
        fs::create_directories(other);
        write_file(other / "cgroup.procs", "1\n");
    }
    for (const std::string& group : c.unshared_hierarchy) {
        fs::create_directories(root + group);
        write_file(root + group + "/memory.use_hierarchy", "0\n");
    }
    write_file(tree / "cgroup", c.proc_self_cgroup);
    write_file(tree / "mountinfo", with_root(c.mountinfo, root));
    const std::string cgroup_path = (tree / "cgroup").string();
    const std::string mountinfo_path = (tree / "mountinfo").string();
    // The third value is the process id to look for in cgroup.procs. It matters only where names
    // have to be searched for; the other layouts are settled by the two files alone.
    const auto found = find_memory_cgroups({cgroup_path.c_str(), mountinfo_path.c_str(), 4242});
    // A value is required even where no directory is expected. An empty list says that no memory
    // group is visible, while no value at all says that the files could not be read, and callers
    // treat the two differently.
    ASSERT_TRUE(found.has_value());
    std::vector<std::string> directories;
    for (const CgroupHierarchy& hierarchy : *found) {
        for (size_t i = 0; i < hierarchy.level_ends.size(); ++i) {
            directories.push_back(std::string(level_directory(hierarchy, i)) +
                                  (hierarchy.unified ? " (v2)" : " (v1)"));
        }
    }
    std::vector<std::string> expected;
    for (const std::string& directory : c.directories) {
        expected.push_back(with_root(directory, root));
    }
    EXPECT_EQ(directories, expected);
}

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the fifth
// is where. Here the whole hierarchy, "/", is mounted at the faked root.
constexpr const char* v2_mount = "30 25 0:26 / ROOT rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu hierarchy comes first, so the controller has to be matched and not just the file system
// type. The memory line carries the optional field shared:9 before the dash, so the type must be
// found from the dash and not by counting columns.
constexpr const char* v1_mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / ROOT rw,relatime shared:9 - cgroup cgroup rw,memory\n";

// A directory is found by taking the mount's root off the group's path and putting the rest below
// the mount point. In ContainerMountingItsOwnPart, /docker/abc/inner less /docker/abc leaves
// /inner, hence ROOT/inner and then ROOT. A mount root of /../.. lies two names above the
// namespace's root. The group /../sibling/job climbs one of them, so one name stays unknown, and
// the search through cgroup.procs finds it to be outer. The order of mount lines matters too,
// since a later mount can cover an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MemoryCgroupLevels,
    ::testing::Values(
        LevelsCase{"Version2",
                   "0::/user.slice/session-1.scope\n",
                   v2_mount,
                   {"ROOT/user.slice/session-1.scope (v2)", "ROOT/user.slice (v2)", "ROOT (v2)"}},
        LevelsCase{"Version2AtTheRoot", "0::/\n", v2_mount, {"ROOT (v2)"}},
        LevelsCase{"Version1BesideAnUnmountedVersion2",
                   "4:memory:/process_api/job\n3:cpu:/\n0::/\n",
                   v1_mounts,
                   {"ROOT/process_api/job (v1)", "ROOT/process_api (v1)", "ROOT (v1)"}},
        LevelsCase{"Version1WithControllersTogether",
                   "5:cpu,memory:/g\n",
                   "40 32 0:40 / ROOT rw - cgroup cgroup rw,cpu,memory\n",
                   {"ROOT/g (v1)", "ROOT (v1)"}},
        // A container that mounts its own part of the tree.
        LevelsCase{"ContainerMountingItsOwnPart",
                   "4:memory:/docker/abc/inner\n",
                   "50 40 0:33 /docker/abc ROOT ro - cgroup cgroup rw,memory\n",
                   {"ROOT/inner (v1)", "ROOT (v1)"}},
        LevelsCase{"WholeTreeMountedAfterAPart",
                   "4:memory:/limited/job\n",
                   "50 40 0:33 /other /mnt/part rw - cgroup cgroup rw,memory\n"
                   "51 40 0:33 / ROOT rw - cgroup cgroup rw,memory\n",
                   {"ROOT/limited/job (v1)", "ROOT/limited (v1)", "ROOT (v1)"}},
        // The container's own group bound over the whole tree's mount point:
        // the topmost mount is the one seen there.
        LevelsCase{"OwnGroupBoundOverTheWholeTree",
                   "0::/ctr/job\n",
                   "30 25 0:26 / ROOT rw - cgroup2 cgroup2 rw\n"
                   "31 30 0:26 /ctr ROOT rw - cgroup2 cgroup2 rw\n",
                   {"ROOT/job (v2)", "ROOT (v2)"}},
        LevelsCase{"HiddenByALaterMountAbove",
                   "0::/a\n",
                   "30 25 0:26 / ROOT rw - cgroup2 cgroup2 rw\n"
                   "31 25 0:27 / ROOT rw - tmpfs tmpfs rw\n",
                   {}},
        // A mount over / (mount --bind / /) is not where paths begin: the
        // process's root stays the one beneath.
        LevelsCase{"MountOverTheRootHidesNothing",
                   "0::/a\n",
                   "30 25 0:26 / ROOT rw - cgroup2 cgroup2 rw\n"
                   "31 1 8:1 / / rw - ext4 /dev/vda rw\n",
                   {"ROOT/a (v2)", "ROOT (v2)"}},
        LevelsCase{"GroupOutsideWhatIsMounted",
                   "4:memory:/elsewhere\n",
                   "50 40 0:33 /docker/abc ROOT ro - cgroup cgroup rw,memory\n",
                   {}},
        // unshare -C with the tree not mounted again: the mount's root lies
        // two levels above the namespace's, by names that must be looked for.
        LevelsCase{"NamespaceRootBelowTheMount",
                   "0::/\n",
                   "30 25 0:26 /../.. ROOT rw - cgroup2 cgroup2 rw\n",
                   {"ROOT/outer/ns (v2)", "ROOT/outer (v2)", "ROOT (v2)"},
                   {"/outer/ns"}},
        LevelsCase{"GroupOutsideTheNamespaceRoot",
                   "0::/../sibling/job\n",
                   "30 25 0:26 /../.. ROOT rw - cgroup2 cgroup2 rw\n",
                   {"ROOT/outer/sibling/job (v2)", "ROOT/outer/sibling (v2)", "ROOT/outer (v2)",
                    "ROOT (v2)"},
                   {"/outer/sibling/job"}},
        LevelsCase{"GroupOutsideAFreshMount", "0::/../sibling\n", v2_mount, {}},
        LevelsCase{"EscapedMountPoint",
                   "0::/a\n",
                   "30 25 0:26 / ROOT/cgroup\\040tree rw - cgroup2 cgroup2 rw\n",
                   {"ROOT/cgroup tree/a (v2)", "ROOT/cgroup tree (v2)"}},
        // Before Linux 5.11 an ancestor with use_hierarchy 0 neither binds
        // its children nor counts their use.
        LevelsCase{"UnsharedHierarchyAbove",
                   "4:memory:/a/b/c\n",
                   v1_mounts,
                   {"ROOT/a/b/c (v1)", "ROOT/a/b (v1)"},
                   {},
                   {"/a"}},
        LevelsCase{"NoMemoryHierarchyMounted",
                   "4:memory:/a\n",
                   "22 28 0:21 / /proc rw,relatime - proc proc rw\n",
                   {}}),
    [](const ::testing::TestParamInfo<LevelsCase>& info) { return std::string(info.param.name); });

TEST(MemoryCgroups, LeavesTheQuestionOpenWhereAFileCannotBeReadWhole) {
    TempDir tree;
    write_file(tree / "cgroup", "0::/a\n");
    // The mount point /x is never created here. The groups are worked out from the two texts
    // alone, as the last expectation shows.
    write_file(tree / "mountinfo", "30 25 0:26 / /x rw - cgroup2 cgroup2 rw\n");
    // One memory line deeper than any path: it could be the one that binds.
    std::string deep = "0::";
    // The path grows to 200,000 characters, far beyond Linux's limit of 4096 for a path.
    for (int i = 0; i < 100'000; ++i) {
        deep += "/a";
    }
    write_file(tree / "deep", deep + "\n");
    const std::string cgroup = (tree / "cgroup").string();
    const std::string mountinfo = (tree / "mountinfo").string();
    const std::string missing = (tree / "missing").string();
    const std::string deep_path = (tree / "deep").string();
    // In each of the four failing calls one file is absent, endless or too long, and the answer is
    // no value instead of an empty list. An empty list would claim that no group limits the
    // process. The last call pairs the two good files, which shows that the failures come from the
    // bad ones.
    EXPECT_FALSE(find_memory_cgroups({missing.c_str(), mountinfo.c_str(), 1}));
    EXPECT_FALSE(find_memory_cgroups({cgroup.c_str(), missing.c_str(), 1}));
    EXPECT_FALSE(find_memory_cgroups({cgroup.c_str(), "/dev/zero", 1}));
    EXPECT_FALSE(find_memory_cgroups({deep_path.c_str(), mountinfo.c_str(), 1}));
    EXPECT_TRUE(find_memory_cgroups({cgroup.c_str(), mountinfo.c_str(), 1}));
}

// A host with many containers: tens of thousands of mounts, the memory
// hierarchy's among the last.
TEST(MemoryCgroups, StreamsAVeryLargeMountTable) {
    TempDir tree;
    std::string mounts;
    for (int i = 0; i < 20'000; ++i) {
        // Each line is about 200 bytes long, which makes the table about 4 MB, so any bound on how
        // much of mountinfo is read has to lie above that.
        mounts +=
            std::to_string(100 + i) + " 29 0:50 / /var/lib/containers/storage/overlay/" +
            std::string(64, 'f') + "/" + std::to_string(i) +
            "/merged rw,relatime - overlay overlay rw,lowerdir=/a:/b,upperdir=/c,workdir=/d\n";
    }
    // The only memory hierarchy comes last, so a reader that stopped early would find nothing.
    mounts += "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    write_file(tree / "mountinfo", mounts);
    write_file(tree / "cgroup", "0::/a/b\n");
    const std::string cgroup = (tree / "cgroup").string();
    const std::string mountinfo = (tree / "mountinfo").string();
    const auto found = find_memory_cgroups({cgroup.c_str(), mountinfo.c_str(), 1});
    ASSERT_TRUE(found);
    // The overlay mounts must add no hierarchies of their own.
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ(level_directory((*found)[0], 0), "/sys/fs/cgroup/a/b");
    // Three levels: /a/b, /a and the mount point itself.
    EXPECT_EQ((*found)[0].level_ends.size(), 3U);
}

// --- What a level has left ---------------------------------------------------

struct LevelCase {
    const char* name;
    // Chooses which set of file names is read: memory.max and memory.current when true,
    // memory.limit_in_bytes and memory.usage_in_bytes when false.
    bool unified;
    // File names and contents. A name left out means the file does not exist in the faked group,
    // which is how UsageMissing and Version2Root are made.
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int64_t> available;  // nothing: no limit (absent) or failed
    ReadStatus status;
    // By position, the first value is the lag taken off what is given back, the second the
    // program's own pages that are kept, and the third the amount of room at which memory.stat
    // need not be read. With figure_max as the third no ordinary figure is enough, so the
    // statistics count unless a case sets it lower.
    LevelContext context = {256 * kib, 0, figure_max, false};
};

std::ostream& operator<<(std::ostream& out, const LevelCase& c) {
    return out << c.name;
}

class CgroupLevelReading : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CgroupLevelReading, CountsWhatTheKernelWouldStillGive) {
    const LevelCase& c = GetParam();
    TempDir tree;
    for (const auto& [name, text] : c.files) {
        write_file(tree / name, text);
    }
    const LevelReading reading = read_cgroup_level(tree.path().string(), c.unified, c.context);
    EXPECT_EQ(reading.status, c.status);
    // The amount is compared only where the case names one. In the others the status carries the
    // result: absent for no limit, failed for a figure that could not be had.
    if (c.available) {
        EXPECT_EQ(available_of(reading), *c.available);
    }
}

// The 1 MiB of anonymous memory equals the usage in the cases that use this, and there are no file
// pages, so nothing is given back and the result is just the limit less the usage.
std::pair<std::string, std::string> v2_stat_all_shown() {
    return {"memory.stat", "anon 1048576\nfile 0\nkernel 0\nsock 0\ninactive_file 0\n"};
}

// Version2, worked through: 4 MiB less 2 MiB leaves 2048 KiB. Of 1024 KiB of inactive file pages,
// 128 KiB are dirty or under writeback and 256 KiB go to the lag, so 640 KiB are added, 2688 KiB
// in all. In Version1HugeInactiveCount the limit is used up and the count is cut to the 8 MiB of
// usage before the lag comes off. The limit in Version1Unlimited is the largest 64-bit figure
// rounded down to a 4 KiB page, which is how version 1 writes no limit.
INSTANTIATE_TEST_SUITE_P(
    Levels, CgroupLevelReading,
    ::testing::Values(
        // Clean inactive file pages are given back, less the lag bound.
        LevelCase{"Version2",
                  true,
                  {{"memory.max", "4194304\n"},
                   {"memory.current", "2097152\n"},
                   {"memory.stat",
                    "anon 0\nfile 1835008\nkernel 262144\nsock 0\n"
                    "inactive_file 1048576\nfile_dirty 65536\n"
                    "file_writeback 65536\n"}},
                  4194304 - 2097152 + (1048576 - 131072 - 256 * kib),
                  ReadStatus::ok},
        // memory.high holds charges back: it is the limit where it is lower.
        LevelCase{"Version2UnderMemoryHigh",
                  true,
                  {{"memory.max", "8388608\n"},
                   {"memory.high", "6291456\n"},
                   {"memory.current", "1048576\n"},
                   v2_stat_all_shown()},
                  6291456 - 1048576,
                  ReadStatus::ok},
        LevelCase{"Version2HighOnly",
                  true,
                  {{"memory.max", "max\n"},
                   {"memory.high", "6291456\n"},
                   {"memory.current", "1048576\n"},
                   v2_stat_all_shown()},
                  6291456 - 1048576,
                  ReadStatus::ok},
        // Pages charged ahead on the CPUs, which usage counts and the
        // statistics do not: not counted as given back, since the kernel
        // drains other CPUs' too late to rely on.
        LevelCase{"ChargedAheadIsNotCounted",
                  true,
                  {{"memory.max", "4194304\n"},
                   {"memory.current", "3145728\n"},
                   {"memory.stat", "anon 0\nfile 0\nkernel 0\nsock 0\n"}},
                  4194304 - 3145728,
                  ReadStatus::ok},
        LevelCase{"Version1",
                  false,
                  {{"memory.limit_in_bytes", "4194304\n"},
                   {"memory.usage_in_bytes", "2097152\n"},
                   {"memory.kmem.usage_in_bytes", "524288\n"},
                   {"memory.stat",
                    "cache 4096\ntotal_cache 1572864\ntotal_rss 0\n"
                    "total_inactive_file 1048576\ntotal_dirty 0\n"}},
                  4194304 - 2097152 + (1048576 - 256 * kib),
                  ReadStatus::ok},
        // The program's own pages are kept, never counted as given back.
        LevelCase{"Version1KeepsTheProgramsPages",
                  false,
                  {{"memory.limit_in_bytes", "4194304\n"},
                   {"memory.usage_in_bytes", "2097152\n"},
                   {"memory.kmem.usage_in_bytes", "524288\n"},
                   {"memory.stat",
                    "total_cache 1572864\ntotal_rss 0\n"
                    "total_inactive_file 1048576\n"}},
                  4194304 - 2097152 + (1048576 - 256 * kib - 512 * kib),
                  ReadStatus::ok,
                  {256 * kib, 512 * kib, figure_max, false}},
        // Hostile or lagging figures: no more given back than is charged.
        LevelCase{"Version1HugeInactiveCount",
                  false,
                  {{"memory.limit_in_bytes", "8388608\n"},
                   {"memory.usage_in_bytes", "8388608\n"},
                   {"memory.stat",
                    "total_cache 9223372036854775807\ntotal_rss 0\n"
                    "total_inactive_file 9223372036854775807\n"}},
                  8388608 - 256 * kib,
                  ReadStatus::ok},
        LevelCase{"Version1InactiveBeyondFilePages",
                  false,
                  {{"memory.limit_in_bytes", "4194304\n"},
                   {"memory.usage_in_bytes", "4194304\n"},
                   {"memory.stat",
                    "total_cache 393216\ntotal_rss 3801088\n"
                    "total_inactive_file 2000000\n"}},
                  393216 - 256 * kib,
                  ReadStatus::ok},
        // Where the figures alone show enough, memory.stat is not needed.
        LevelCase{"EnoughWithoutTheStatistics",
                  true,
                  {{"memory.max", "67108864\n"}, {"memory.current", "1048576\n"}},
                  67108864 - 1048576,
                  ReadStatus::ok,
                  {256 * kib, 0, 16 * mib, false}},
        LevelCase{"Version2Unlimited",
                  true,
                  {{"memory.max", "max\n"}, {"memory.current", "1\n"}},
                  std::nullopt,
                  ReadStatus::absent},
        LevelCase{
            "Version1Unlimited",
            false,
            {{"memory.limit_in_bytes", "9223372036854771712\n"}, {"memory.usage_in_bytes", "1\n"}},
            std::nullopt,
            ReadStatus::absent},
        LevelCase{
            "Version2Root", true, {{"memory.current", "1\n"}}, std::nullopt, ReadStatus::absent},
        LevelCase{
            "UsageMissing", true, {{"memory.max", "4194304\n"}}, std::nullopt, ReadStatus::failed},
        LevelCase{
            "LimitUnreadable", true, {{"memory.max", "many\n"}}, std::nullopt, ReadStatus::failed}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// The second argument is the least limit known from the groups, or figure_max for none. It decides
// whether the meminfo text describes the host, in which case the floor is kept back, or only
// mirrors a container's limit, in which case all that is available counts.
TEST(HostAvailable, KeepsTheFloorOnlyFromTheHostsOwnFigures) {
    // The floor is not one fixed fraction: 128 MiB of 4 GiB is a 32nd, while 1 GiB of 64 GiB is a
    // 64th.
    EXPECT_EQ(host_floor_bytes(4 * kib * mib), 128 * mib);
    EXPECT_EQ(host_floor_bytes(64 * kib * mib), kib * mib);
    // MemFree is next to nothing, so the expected 896 MiB can only come from MemAvailable: 1024
    // MiB less the floor of 128 MiB.
    const std::string host = "MemTotal: 4194304 kB\nMemFree: 1 kB\nMemAvailable: 1048576 kB\n";
    EXPECT_EQ(host_available(host, figure_max), 1024 * mib - 128 * mib);
    // The result may fall below zero and is not cut off there. With nothing available, the host
    // stands a whole floor below where it should stay.
    EXPECT_EQ(host_available("MemTotal: 4194304 kB\nMemAvailable: 0 kB\n", figure_max), -128 * mib);
    // A view of /proc that shows a 256 MiB container's limit as its memory.
    EXPECT_EQ(host_available("MemTotal: 262144 kB\nMemAvailable: 131072 kB\n", 256 * mib),
              128 * mib);
    // A limit above the host's memory: the host's own figures.
    EXPECT_EQ(host_available(host, 64 * kib * mib), 1024 * mib - 128 * mib);
    // Kernels before 3.14 have no MemAvailable.
    EXPECT_EQ(host_available("MemTotal: 4194304 kB\nMemFree: 1048576 kB\n", figure_max),
              std::nullopt);
    // kB times 1024 cannot overflow into a figure that says nothing is left.
    const auto huge = host_available(
        "MemTotal: 9223372036854775807 kB\nMemAvailable: 9223372036854775807 kB\n", figure_max);
    ASSERT_TRUE(huge);
    // A product that wrapped round could come out negative, which would read as a host that has
    // run out.
    EXPECT_GT(*huge, 0);
}

TEST(PressureFile, GivesTheSomeTotal) {
    // The two lines carry different totals, so 1234 shows that the figure was taken from "some"
    // and not from "full".
    EXPECT_EQ(pressure_total_microseconds("some avg10=0.00 avg60=0.00 avg300=0.00 total=1234\n"
                                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=99\n"),
              1234);
    // Without a "some" line, or without a total on it, there is no figure. Zero would claim that
    // nothing ever stalled.
    EXPECT_EQ(pressure_total_microseconds("full avg10=0.00 total=99\n"), std::nullopt);
    EXPECT_EQ(pressure_total_microseconds("some avg10=0.00\n"), std::nullopt);
}

// --- The whole reading of a faked tree ---------------------------------------

class FakedTree {
public:
    // In the tree as built, the parent binds: 8 MiB less 6 MiB leaves 2 MiB, while job has no
    // limit, the root has no memory.max and the host has 8 GiB available. The parent's usage is
    // all anonymous, so nothing is given back and the tests can expect exact differences. The two
    // pressure totals, 5000 for the job and 77 for the host, tell which file was read.
    FakedTree() {
        fs::create_directories(root_ / "parent/job");
        write_file(dir_ / "cgroup", "0::/parent/job\n");
        write_file(dir_ / "mountinfo",
                   "30 25 0:26 / " + root_.string() + " rw - cgroup2 cgroup2 rw\n");
        write_file(dir_ / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
        write_file(root_ / "memory.current", "900000000\n");
        write_file(root_ / "parent/memory.max", "8388608\n");
        write_file(root_ / "parent/memory.current", "6291456\n");
        write_file(root_ / "parent/memory.stat", "anon 6291456\n");
        write_file(root_ / "parent/job/memory.max", "max\n");
        write_file(root_ / "parent/job/memory.current", "6291456\n");
        write_file(root_ / "parent/job/memory.pressure",
                   "some avg10=0.00 avg60=0.00 avg300=0.00 total=5000\n");
        write_file(dir_ / "pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=77\n");
    }

    // The directory of the faked files, and the faked hierarchy's root.
    const fs::path& dir() const { return dir_.path(); }
    const fs::path& root() const { return root_; }
    const std::string& cgroup() const { return cgroup_; }

    // The sources hold bare pointers into this object's strings, so the tree must outlive any
    // reader made from them. The tests declare the tree first, which has it destroyed last.
    MemorySources sources() const {
        MemorySources s;
        s.cgroups = {cgroup_.c_str(), mountinfo_.c_str(), 1};
        s.meminfo = meminfo_.c_str();
        s.host_pressure = pressure_.c_str();
        // With no lag to take off, the expected figures are plain differences.
        s.statistics_lag_bound = 0;
        return s;
    }

private:
    // This has to stay the first member: the ones below are initialised from it in the order they
    // are declared, and the constructor's body already uses root_.
    TempDir dir_;
    // These paths are kept as strings, not built on demand, because sources() hands out their
    // c_str() pointers, which a temporary would leave dangling.
    std::string cgroup_ = (dir_ / "cgroup").string();
    std::string mountinfo_ = (dir_ / "mountinfo").string();
    std::string meminfo_ = (dir_ / "meminfo").string();
    std::string pressure_ = (dir_ / "pressure").string();
    fs::path root_ = dir_ / "cg";
};

TEST(MemoryReader, TakesTheLeastAlongTheTreeAndTheHost) {
    FakedTree tree;
    MemoryReader reader(tree.sources());
    // 2097152, the parent's 2 MiB of room.
    EXPECT_EQ(reader.full_reading(figure_max), 8388608 - 6291456);
    // A quick reading goes by the level that bound: the parent.
    write_file(tree.root() / "parent/memory.max", "7340032\n");
    // Lowering the limit to 7 MiB leaves 1 MiB, so the quick reading reads the limit again and
    // does not reuse the one it saw before.
    EXPECT_EQ(reader.quick_reading(), 7340032 - 6291456);
    // The total comes from the process's own group, although it is the parent that binds.
    EXPECT_EQ(reader.stall_microseconds(), 5000);
    // Where the host has less, the host binds, and there is no quick reading.
    write_file(tree.dir() / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 132096 kB\n");
    // 132096 kB is 129 MiB, and the floor for 16 GiB is 256 MiB, so the host stands at minus 127
    // MiB, below the parent's 1 MiB.
    EXPECT_EQ(reader.full_reading(figure_max), 132096 * kib - 256 * mib);
    EXPECT_EQ(reader.quick_reading(), std::nullopt);
}

// A /proc/meminfo that cannot be read hides nothing smaller than the
// groups' figures, unless the host's was the least.
TEST(MemoryReader, AnUnreadableMeminfoLeavesTheGroupsFigures) {
    FakedTree tree;
    MemoryReader reader(tree.sources());
    fs::remove(tree.dir() / "meminfo");
    // A fifo exists but is no regular file, so the read fails instead of finding the file absent,
    // and it must not wait for a writer.
    ASSERT_EQ(mkfifo((tree.dir() / "meminfo").c_str(), 0600), 0);
    EXPECT_EQ(reader.full_reading(figure_max), 8388608 - 6291456);

    FakedTree host_bound;
    MemoryReader bound_by_the_host(host_bound.sources());
    write_file(host_bound.dir() / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 132096 kB\n");
    // This reading has to come first, since the reader remembers from it that the host was the
    // least. That memory is what makes the next failure count.
    ASSERT_EQ(bound_by_the_host.full_reading(figure_max), 132096 * kib - 256 * mib);
    // Too long for a small file, and without the lines that are looked for.
    write_file(host_bound.dir() / "meminfo", std::string(100'000, 'x'));
    EXPECT_EQ(bound_by_the_host.full_reading(figure_max), std::nullopt);
}

// Once a limit has been seen, a level that cannot be read hides it: the
// reading is unknown, not the next figure down.
TEST(MemoryReader, AnUnreadableLevelMakesTheReadingUnknown) {
    FakedTree tree;
    MemoryReader reader(tree.sources());
    // A limit has to have been seen before the file goes, as the rule under test starts from
    // there.
    ASSERT_TRUE(reader.full_reading(figure_max));
    fs::remove(tree.root() / "parent/memory.current");
    EXPECT_EQ(reader.full_reading(figure_max), std::nullopt);
    write_file(tree.root() / "parent/memory.current", "6291456\n");
    // The failure does not stick: once the usage can be read again, the same reader gives the old
    // figure.
    EXPECT_EQ(reader.full_reading(figure_max), 8388608 - 6291456);
}

// The groups are kept only once found: a first failure to read
// /proc/self/cgroup is no reason to read the host's figure alone for ever.
TEST(MemoryReader, FindsTheGroupsOnceTheirFilesCanBeRead) {
    FakedTree tree;
    // Moved away before the reader is made, so neither its constructor nor its first reading can
    // find the groups. The faked meminfo stays readable, yet the host's 8 GiB must not be given as
    // the answer.
    fs::rename(tree.cgroup(), tree.cgroup() + ".hidden");
    MemoryReader reader(tree.sources());
    EXPECT_EQ(reader.full_reading(figure_max), std::nullopt);
    fs::rename(tree.cgroup() + ".hidden", tree.cgroup());
    EXPECT_EQ(reader.full_reading(figure_max), 8388608 - 6291456);
}

// The root group's pressure is the whole host's: the host's file says so.
TEST(MemoryReader, WithoutAVersion2GroupBelowTheRootTheHostsPressureCounts) {
    // The first text names only a version 1 group, and the second puts the process in version 2's
    // root. Neither leaves a version 2 group below the root to ask.
    for (const char* groups : {"4:memory:/\n", "0::/\n"}) {
        FakedTree tree;
        write_file(tree.dir() / "cgroup", groups);
        // A total unlike the host's 77, so the test fails if the root group's file is read
        // instead.
        write_file(tree.root() / "memory.pressure", "some avg10=0.00 total=123456\n");
        MemoryReader reader(tree.sources());
        (void)reader.full_reading(figure_max);
        EXPECT_EQ(reader.stall_microseconds(), 77) << groups;
    }
}

// Version 1 names the least limit above what is mounted.
TEST(MemoryReader, CountsVersion1sLimitAboveWhatIsMounted) {
    FakedTree tree;
    write_file(tree.dir() / "cgroup", "4:memory:/ctr/job\n");
    // The mount begins at /ctr, so /ctr/job is seen as job below the root, and whatever limits lie
    // above /ctr have no directory here.
    write_file(tree.dir() / "mountinfo",
               "50 40 0:33 /ctr " + tree.root().string() + " ro - cgroup cgroup rw,memory\n");
    fs::create_directories(tree.root() / "job");
    // Neither visible level has a limit of its own, so the only one to find is the hierarchical
    // limit in the job's memory.stat.
    write_file(tree.root() / "memory.limit_in_bytes", "9223372036854771712\n");
    write_file(tree.root() / "memory.usage_in_bytes", "3145728\n");
    write_file(tree.root() / "job/memory.limit_in_bytes", "9223372036854771712\n");
    write_file(tree.root() / "job/memory.usage_in_bytes", "2097152\n");
    write_file(tree.root() / "job/memory.stat", "hierarchical_memory_limit 4194304\n");
    MemoryReader reader(tree.sources());
    // The 4 MiB are set against the topmost visible usage of 3 MiB, which leaves 1 MiB. Against
    // the job's own 2 MiB the room would come out twice as large, since what else is charged below
    // /ctr would be left out.
    EXPECT_EQ(reader.full_reading(figure_max), 4194304 - 3145728);
}

// --- The program's own image -------------------------------------------------

TEST(OwnImage, ReadsInTheProgramsFilePagesAndCountsThem) {
    const auto start = reinterpret_cast<uintptr_t>(&__executable_start);
    const auto code_end = reinterpret_cast<uintptr_t>(&etext);
    // At least, not exactly: the image may hold file pages besides the code between the two
    // symbols.
    EXPECT_GE(own_image_bytes(), static_cast<int64_t>(code_end - start));
    fault_in_own_image();
    // Every page of the code is in memory now.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore refuses a start that is not on a page boundary. The page size is a power of two, so
    // the mask rounds the address down to one.
    const uintptr_t first = start & ~(page - 1);
    // mincore writes one byte for each page, with a partly covered last page counted whole, so the
    // division rounds up: 10,000 bytes in 4096-byte pages need 3 entries. A shorter vector would
    // be written past its end.
    std::vector<unsigned char> resident((code_end - first + page - 1) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), code_end - first, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i) {
        // Only the lowest bit says whether the page is in memory. The other bits are reserved, so
        // the whole byte must not be compared with 1.
        EXPECT_TRUE(resident[i] & 1) << "page " << i << " of the code is not in memory";
    }
}

}  // namespace
