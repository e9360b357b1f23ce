// The memory guard's readings: the kernel's files read as untrusted input,
// the groups found in faked trees, and each level's figures as the kernel
// gives them.

#include "memory_figures.h"
#include "cgroup_levels.h"
#include "charged_ahead_drain.h"
#include "kernel_files.h"
#include "memory_headroom.h"
#include "own_image.h"
#include "support/child.h"
#include "support/level_figures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;

// Leaves this process one free descriptor, its lowest, as a reading of the
// memory guard has: the table growth it allows for is that slot's alone,
// and a second descriptor at once could grow the table where memory has
// no room for it. Returns what went wrong, or nothing.
std::string leave_one_descriptor_free() {
    const int lowest_free = dup(STDERR_FILENO);
    if (lowest_free < 0) {
        return "dup failed";
    }
    close(lowest_free);
    const rlimit one_free{static_cast<rlim_t>(lowest_free) + 1,
                          static_cast<rlim_t>(lowest_free) + 1};
    return setrlimit(RLIMIT_NOFILE, &one_free) == 0 ? "" : "setrlimit failed";
}

// --- Reading the kernel's files --------------------------------------------

TEST(KernelFiles, ReadsOnlyWholeSmallRegularFiles) {
    TempDir dir;
    write_file(dir / "small", "4096\n");
    write_file(dir / "large", std::string(100'000, '7'));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    char buffer[256];
    struct Case {
        fs::path path;
        ReadStatus status;
    };
    const Case cases[] = {
        {dir / "small", ReadStatus::ok},          {dir / "large", ReadStatus::failed},
        {dir / "fifo", ReadStatus::failed},       {"/dev/zero", ReadStatus::failed},
        {dir.path(), ReadStatus::failed},         {dir / "missing", ReadStatus::absent},
        {dir / "small/below", ReadStatus::absent}};
    for (const Case& c : cases) {
        EXPECT_EQ(read_small_file(c.path.c_str(), buffer, sizeof buffer).status, c.status)
            << c.path;
    }
    EXPECT_EQ(read_small_file((dir / "small").c_str(), buffer, sizeof buffer).text, "4096\n");
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Kept open, a file is read again from its start, whole, as it is now; no
// more than kept_files_max stay open, and none once keeping ends.
TEST(KernelFiles, KeepsTheFilesReadAgainOpen) {
    TempDir dir;
    char buffer[256];
    const int at_start = open_descriptors();
    keep_files_open(true);
    for (int i = 0; i < kept_files_max + 2; ++i) {
        const fs::path path = dir / ("limit" + std::to_string(i));
        write_file(path, std::to_string(i) + "\n");
        EXPECT_EQ(read_small_file(path.c_str(), buffer, sizeof buffer, KeepOpen::may).text,
                  std::to_string(i) + "\n");
    }
    write_file(dir / "once", "1\n");
    EXPECT_EQ(read_small_file((dir / "once").c_str(), buffer, sizeof buffer).text, "1\n");
    EXPECT_EQ(open_descriptors(), at_start + kept_files_max);

    // Rewritten in place, longer and then shorter: read as it is now.
    const fs::path first = dir / "limit0";
    for (const std::string text : {"9223372036854771712\n", "max\n"}) {
        write_file(first, text);
        EXPECT_EQ(read_small_file(first.c_str(), buffer, sizeof buffer, KeepOpen::may).text, text);
    }
    EXPECT_EQ(open_descriptors(), at_start + kept_files_max);

    // Grown past what may be read: failed, and no longer kept.
    write_file(first, std::string(100'000, '7'));
    EXPECT_EQ(read_small_file(first.c_str(), buffer, sizeof buffer, KeepOpen::may).status,
              ReadStatus::failed);
    EXPECT_EQ(open_descriptors(), at_start + kept_files_max - 1);

    keep_files_open(false);
    EXPECT_EQ(open_descriptors(), at_start);
    EXPECT_EQ(read_small_file((dir / "limit1").c_str(), buffer, sizeof buffer, KeepOpen::may).text,
              "1\n");
    EXPECT_EQ(open_descriptors(), at_start);
}

TEST(KernelFiles, ReadsLinesThroughABoundedBuffer) {
    TempDir dir;
    const std::string long_line(LineReader::buffer_size * 3, 'x');
    write_file(dir / "lines", "one\n" + long_line + "\ntwo\nthree");
    LineReader lines((dir / "lines").c_str(), 1 << 20);
    std::vector<std::string> read;
    while (const auto line = lines.next()) {
        read.emplace_back(*line);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(lines.status(), ReadStatus::ok);
    EXPECT_EQ(lines.lines_passed_over(), 1);

    // More than it may read in all is a failure, not a figure.
    LineReader bounded((dir / "lines").c_str(), 1000);
    while (bounded.next()) {
    }
    EXPECT_EQ(bounded.status(), ReadStatus::failed);
}

TEST(KernelFiles, HoldsEveryFigureWhereSumsCannotOverflow) {
    EXPECT_EQ(parse_count("4096\n"), 4096);
    EXPECT_EQ(parse_count("  12 kB"), 12);
    EXPECT_EQ(parse_count("9223372036854775807"), figure_max);
    EXPECT_EQ(parse_count(std::string(400, '9')), figure_max);
    EXPECT_EQ(parse_count("-1"), std::nullopt);
    EXPECT_EQ(parse_count(""), std::nullopt);
    EXPECT_EQ(held_product(figure_max, 1024), figure_max);
    EXPECT_EQ(held_product(3, 1024), 3072);
    EXPECT_EQ(field_value("anon 5\ninactive_file 7\n", "inactive_file "), 7);
    EXPECT_EQ(field_value("total_inactive_file 7\n", "inactive_file "), std::nullopt);
}

// --- Finding the groups ------------------------------------------------------

struct LevelsCase {
    const char* name;
    std::string proc_self_cgroup;
    std::string mountinfo;                             // ROOT stands for the faked tree's directory
    std::vector<std::string> directories;              // own group first; ROOT as above
    std::vector<std::string> groups_listing_us = {};   // faked cgroup.procs
    std::vector<std::string> unshared_hierarchy = {};  // use_hierarchy 0
};

std::ostream& operator<<(std::ostream& out, const LevelsCase& c) {
    return out << c.name;
}

std::string with_root(std::string text, const std::string& root) {
    for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
        text.replace(at, 4, root);
    }
    return text;
}

class MemoryCgroupLevels : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(MemoryCgroupLevels, FindsTheGroupAndItsVisibleAncestors) {
    const LevelsCase& c = GetParam();
    TempDir tree;
    const std::string root = (tree / "cg").string();
    fs::create_directories(root);
    for (const std::string& group : c.groups_listing_us) {
        fs::create_directories(root + group);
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
    const auto found_directories = [&cgroup_path,
                                    &mountinfo_path]() -> std::optional<std::vector<std::string>> {
        const auto found = find_memory_cgroups({cgroup_path.c_str(), mountinfo_path.c_str(), 4242});
        if (!found) {
            return std::nullopt;
        }
        std::vector<std::string> directories;
        for (const CgroupHierarchy& hierarchy : *found) {
            for (size_t i = 0; i < hierarchy.level_ends.size(); ++i) {
                directories.push_back(std::string(level_directory(hierarchy, i)) +
                                      (hierarchy.unified ? " (v2)" : " (v1)"));
            }
        }
        return directories;
    };
    std::vector<std::string> expected;
    for (const std::string& directory : c.directories) {
        expected.push_back(with_root(directory, root));
    }
    const auto directories = found_directories();
    ASSERT_TRUE(directories.has_value());
    EXPECT_EQ(*directories, expected);
    // The same with one descriptor free, which the search's listings leave
    // to one another.
    const std::string failure = run_in_child([&found_directories, &expected]() -> std::string {
        if (std::string failed = leave_one_descriptor_free(); !failed.empty()) {
            return failed;
        }
        return found_directories() == expected ? "" : "other directories found";
    });
    EXPECT_EQ(failure, "");
}

constexpr const char* v2_mount = "30 25 0:26 / ROOT rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* v1_mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / ROOT rw,relatime shared:9 - cgroup cgroup rw,memory\n";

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
    write_file(tree / "mountinfo", "30 25 0:26 / /x rw - cgroup2 cgroup2 rw\n");
    // One memory line deeper than any path: it could be the one that binds.
    std::string deep = "0::";
    for (int i = 0; i < 100'000; ++i) {
        deep += "/a";
    }
    write_file(tree / "deep", deep + "\n");
    const std::string cgroup = (tree / "cgroup").string();
    const std::string mountinfo = (tree / "mountinfo").string();
    const std::string missing = (tree / "missing").string();
    const std::string deep_path = (tree / "deep").string();
    EXPECT_FALSE(find_memory_cgroups({missing.c_str(), mountinfo.c_str(), 1}));
    EXPECT_FALSE(find_memory_cgroups({cgroup.c_str(), missing.c_str(), 1}));
    EXPECT_FALSE(find_memory_cgroups({cgroup.c_str(), "/dev/zero", 1}));
    EXPECT_FALSE(find_memory_cgroups({deep_path.c_str(), mountinfo.c_str(), 1}));
    EXPECT_TRUE(find_memory_cgroups({cgroup.c_str(), mountinfo.c_str(), 1}));
}

// Before the kernel is asked to drain a level's pages charged ahead, which
// fills its counter for a moment: no other process may be at or below it.
TEST(MemoryCgroups, TellsWhetherAProcessIsAloneBelowALevel) {
    TempDir tree;
    const std::string top = (tree / "limited").string();
    for (const char* group : {"/a/b", "/c"}) {
        fs::create_directories(top + group);
    }
    write_file(top + "/cgroup.procs", "");
    write_file(top + "/a/cgroup.procs", "");
    write_file(top + "/a/b/cgroup.procs", "4242\n");
    write_file(top + "/c/cgroup.procs", "");
    EXPECT_TRUE(only_process_at_or_below(top, 4242));
    EXPECT_TRUE(only_process_at_or_below(top + "/a/b", 4242));
    EXPECT_FALSE(only_process_at_or_below(top, 77));

    write_file(top + "/c/cgroup.procs", "77\n");  // a sibling's process
    EXPECT_FALSE(only_process_at_or_below(top, 4242));
    EXPECT_TRUE(only_process_at_or_below(top + "/a", 4242));

    write_file(top + "/c/cgroup.procs", "");
    fs::create_directories(top + "/c/d");  // a group whose list cannot be read
    EXPECT_FALSE(only_process_at_or_below(top, 4242));
    write_file(top + "/c/d/cgroup.procs", "");
    EXPECT_TRUE(only_process_at_or_below(top, 4242));

    for (int i = 0; i < max_groups_below_checked; ++i) {
        const std::string group = top + "/c/many" + std::to_string(i);
        fs::create_directories(group);
        write_file(group + "/cgroup.procs", "");
    }
    EXPECT_FALSE(only_process_at_or_below(top, 4242)) << "past the groups it looks into";
}

// The read-ahead that asks for a drain: on a filesystem that reads holes
// into the page cache only, and in a file no one else sees, gone after.
// --- The program's own image ------------------------------------------------

// Where /proc/self/smaps shows no mapping of the test's code, /proc is an
// emulator's own, and no guide to this process's pages.
constexpr const char* image_not_shown =
    "/proc/self/smaps shows no mapping of this test's code (an emulator's own, as qemu-user's)";

// What this process has of its own executable's code mapped, in KiB: the
// resident size of its executable mapping.
int64_t own_code_resident_kib() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return -1;
    }
    const std::string path(exe, static_cast<size_t>(n));
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in_code = false;
    int64_t resident = 0;
    while (std::getline(smaps, line)) {
        const bool header = line.find('-') < line.find(' ') && line.find(':') > line.find(' ');
        if (header) {
            in_code = line.find(" r-xp ") != std::string::npos && line.size() >= path.size() &&
                      line.compare(line.size() - path.size(), path.size(), path) == 0;
        } else if (in_code && line.rfind("Rss:", 0) == 0) {
            resident += std::stoll(line.substr(4));
        }
    }
    return resident;
}

// Each several pages long, so that whole pages of them lie inside their
// segments: one written at run time, one relocated at start.
std::array<int, 4096> written_at_run_time = {1};
constexpr std::array<const char*, 2048> pointers_to_one_text() {
    std::array<const char*, 2048> pointers{};
    for (const char*& pointer : pointers) {
        pointer = "relocated";
    }
    return pointers;
}
constexpr std::array<const char*, 2048> relocated_at_start = pointers_to_one_text();

TEST(OwnImage, UnmapsOnlyWhatNoWriteTouched) {
    written_at_run_time.fill(42);
    const int64_t before = own_code_resident_kib();
    if (before <= 0) {
        GTEST_SKIP() << image_not_shown;
    }
    ASSERT_GT(before, 64) << "no code of this test's mapped";
    unmap_own_image();
    // Unmapped, and mapped again only as far as the code run since took.
    const int64_t after = own_code_resident_kib();
    EXPECT_LT(after, before) << before << " KiB before, " << after << " KiB after";
    // What was written, or relocated at start, is the process's own and
    // stays; the code runs on from the file.
    EXPECT_EQ(std::count(written_at_run_time.begin(), written_at_run_time.end(), 42),
              static_cast<std::ptrdiff_t>(written_at_run_time.size()));
    // Read through a pointer the compiler cannot know, so that each entry
    // is loaded from its page.
    const char* const* const volatile entries = relocated_at_start.data();
    for (size_t i = 0; i < relocated_at_start.size(); ++i) {
        ASSERT_STREQ(entries[i], "relocated");
    }
}

// Read-only data, several pages of it, that the test patches in place as
// a debugger patches code: its copy of the page is the process's own.
const std::array<char, size_t{4}* 4096> patched_in_place = {'f'};

TEST(OwnImage, KeepsPrivateCopiesOfItsReadOnlyPages) {
    if (own_code_resident_kib() <= 0) {
        GTEST_SKIP() << image_not_shown;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(patched_in_place.data());
    const uintptr_t whole = (first + page - 1) & ~(page - 1);
    ASSERT_LE(whole + page, first + patched_in_place.size()) << "no whole page of it";
    void* const at = reinterpret_cast<void*>(whole);
    ASSERT_EQ(mprotect(at, page, PROT_READ | PROT_WRITE), 0) << std::strerror(errno);
    *static_cast<volatile char*>(at) = 'p';
    ASSERT_EQ(mprotect(at, page, PROT_READ), 0) << std::strerror(errno);
    unmap_own_image();
    EXPECT_EQ(*static_cast<const volatile char*>(at), 'p');
}

// Pages of a file mapped read-only, as the program's own code is: once
// their references are forgotten, only those touched since show touched.
TEST(OwnImage, ShowsOnlyThePagesTouchedSinceItForgotTheirReferences) {
    if (own_code_resident_kib() <= 0 || !own_file_pages_shown()) {
        GTEST_SKIP() << image_not_shown;
    }

    constexpr size_t pages = 64;
    constexpr size_t touched = 8;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    TempDir dir;
    const std::string path = (dir.path() / "mapped").string();
    {
        std::ofstream file(path, std::ios::binary);
        const std::vector<char> bytes(pages * page, 'm');
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* const mapped = mmap(nullptr, pages * page, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    const auto* const bytes = static_cast<const volatile char*>(mapped);
    const auto touch = [bytes, page](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            (void)bytes[i * page];
        }
    };
    touch(pages);
    ASSERT_TRUE(forget_own_page_references());
    // The marks are cleared as the kernel's reclaim clears them, without
    // flushing the addresses the CPU has cached, which a touch then finds
    // without marking the page again: the test flushes its mapping's.
    ASSERT_EQ(mprotect(mapped, pages * page, PROT_NONE), 0) << std::strerror(errno);
    ASSERT_EQ(mprotect(mapped, pages * page, PROT_READ), 0) << std::strerror(errno);
    touch(touched);
    const std::optional<OwnFilePages> after_a_few = own_file_pages_shown();
    touch(pages);
    const std::optional<OwnFilePages> after_all = own_file_pages_shown();
    munmap(mapped, pages * page);
    ASSERT_TRUE(after_a_few && after_all);
    EXPECT_GE(after_a_few->resident, static_cast<int64_t>(pages * page));
    EXPECT_LE(after_a_few->unreferenced, after_a_few->resident);
    // The pages left untouched showed so, and no longer once touched; the
    // test's own code and data may move the figures by a few pages.
    const int64_t shown_untouched = after_a_few->unreferenced - after_all->unreferenced;
    EXPECT_GE(shown_untouched, static_cast<int64_t>((pages - 2 * touched) * page))
        << after_a_few->unreferenced << " bytes untouched, then " << after_all->unreferenced;
}

TEST(ChargedAheadDrain, ReadsAheadOnlyWhereItChargesAndLeavesNothing) {
    constexpr int64_t drain_bytes = int64_t{256} * 1024;
    TempDir dir;
    const std::string here = dir.path().string();
    const char* const on_disk[] = {here.c_str(), nullptr};
    if (!ask_kernel_to_drain_charged_ahead(on_disk, drain_bytes)) {
        GTEST_SKIP() << "no unnamed file on this filesystem";
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const std::string missing = (dir.path() / "missing").string();
    const char* const nowhere[] = {missing.c_str(), nullptr};
    EXPECT_FALSE(ask_kernel_to_drain_charged_ahead(nowhere, drain_bytes));
    const char* const next[] = {missing.c_str(), here.c_str(), nullptr};
    EXPECT_TRUE(ask_kernel_to_drain_charged_ahead(next, drain_bytes));
    struct statfs shm {};
    if (statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994) {
        const char* const memory_only[] = {"/dev/shm", nullptr};
        EXPECT_FALSE(ask_kernel_to_drain_charged_ahead(memory_only, drain_bytes))
            << "tmpfs reads no hole into the page cache";
    }
}

// A host with many containers: tens of thousands of mounts, the memory
// hierarchy's among the last.
TEST(MemoryCgroups, StreamsAVeryLargeMountTable) {
    TempDir tree;
    std::string mounts;
    for (int i = 0; i < 20'000; ++i) {
        mounts +=
            std::to_string(100 + i) + " 29 0:50 / /var/lib/containers/storage/overlay/" +
            std::string(64, 'f') + "/" + std::to_string(i) +
            "/merged rw,relatime - overlay overlay rw,lowerdir=/a:/b,upperdir=/c,workdir=/d\n";
    }
    mounts += "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    write_file(tree / "mountinfo", mounts);
    write_file(tree / "cgroup", "0::/a/b\n");
    const std::string cgroup = (tree / "cgroup").string();
    const std::string mountinfo = (tree / "mountinfo").string();
    const auto found = find_memory_cgroups({cgroup.c_str(), mountinfo.c_str(), 1});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ(level_directory((*found)[0], 0), "/sys/fs/cgroup/a/b");
    EXPECT_EQ((*found)[0].level_ends.size(), 3U);
}

// --- Finding the groups where systems mount them ---------------------------

// The places a faked tree has a hierarchy on, as statfs would tell: what
// is below them too, where it exists.
std::vector<std::pair<std::string, bool>> faked_hierarchies;

bool on_faked_hierarchy(const char* path, bool unified) {
    if (!fs::exists(path)) {
        return false;
    }
    for (const auto& [place, version2] : faked_hierarchies) {
        if (version2 == unified && std::string_view(path).substr(0, place.size()) == place) {
            return true;
        }
    }
    return false;
}

struct UsualMountsCase {
    const char* name;
    std::string proc_self_cgroup;
    bool in_first_namespace = true;
    // Under the faked root, each with its version and whether it is the
    // hierarchy's root (version 1: cgroup.sane_behavior; version 2: no
    // cgroup.events) with version 1's memory controller on it.
    struct Place {
        std::string path;
        bool unified;
        bool root = true;
        bool memory = true;
    };
    std::vector<Place> places;
    bool from_usual_mounts;  // or else from the mount table
};

std::ostream& operator<<(std::ostream& out, const UsualMountsCase& c) {
    return out << c.name;
}

class UsualMounts_ : public ::testing::TestWithParam<UsualMountsCase> {};

// The mount table names another place: what is found shows which was read.
TEST_P(UsualMounts_, FindsTheGroupsWithoutTheMountTableOnlyWhereThatIsSure) {
    const UsualMountsCase& c = GetParam();
    TempDir tree;
    const std::string prefix = (tree / "root").string();
    faked_hierarchies.clear();
    for (const UsualMountsCase::Place& place : c.places) {
        const fs::path at = prefix + place.path;
        fs::create_directories(at);
        faked_hierarchies.emplace_back(at.string(), place.unified);
        if (place.unified && !place.root) {
            write_file(at / "cgroup.events", "populated 1\n");
        }
        if (!place.unified && place.root) {
            write_file(at / "cgroup.sane_behavior", "0\n");
        }
        if (!place.unified && place.memory) {
            write_file(at / "memory.usage_in_bytes", "0\n");
        }
    }
    write_file(tree / "cgroup", c.proc_self_cgroup);
    write_file(tree / "mountinfo",
               "30 25 0:26 / /table-v2 rw - cgroup2 cgroup2 rw\n"
               "36 32 0:33 / /table-v1 rw - cgroup cgroup rw,memory\n");
    const std::string cgroup = (tree / "cgroup").string();
    const std::string mountinfo = (tree / "mountinfo").string();
    UsualMounts usual;
    usual.on_hierarchy = on_faked_hierarchy;
    usual.in_first_cgroup_namespace =
        c.in_first_namespace ? +[] { return true; } : +[] { return false; };
    usual.prefix = prefix.c_str();
    CgroupSources sources{cgroup.c_str(), mountinfo.c_str(), 1};
    sources.read_use_hierarchy = false;
    sources.usual_mounts = &usual;
    const auto found = find_memory_cgroups(sources);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->empty());
    for (const CgroupHierarchy& hierarchy : *found) {
        const std::string own(level_directory(hierarchy, 0));
        const std::string_view top = level_directory(hierarchy, hierarchy.level_ends.size() - 1);
        if (c.from_usual_mounts) {
            EXPECT_EQ(own.substr(0, prefix.size()), prefix) << own;
            EXPECT_TRUE(hierarchy.top_is_root);
            EXPECT_FALSE(hierarchy.has_unseen_ancestors);
        } else {
            EXPECT_EQ(own.substr(0, 7), "/table-") << own;
            EXPECT_TRUE(top == "/table-v1" || top == "/table-v2") << top;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UsualMounts_,
    ::testing::Values(
        UsualMountsCase{
            "Version2", "0::/user.slice/session-1.scope\n", true, {{"/sys/fs/cgroup", true}}, true},
        UsualMountsCase{"Version1BesideVersion2",
                        "4:memory:/a/b\n0::/\n",
                        true,
                        {{"/sys/fs/cgroup/memory", false}, {"/sys/fs/cgroup/unified", true}},
                        true},
        UsualMountsCase{
            "InAnotherNamespace", "0::/job\n", false, {{"/sys/fs/cgroup", true}}, false},
        // A container's own part of the tree, bound where the whole is
        // mounted elsewhere.
        UsualMountsCase{
            "APartOfVersion2", "0::/job\n", true, {{"/sys/fs/cgroup", true, false}}, false},
        UsualMountsCase{"APartOfVersion1",
                        "4:memory:/docker/abc\n",
                        true,
                        {{"/sys/fs/cgroup/memory", false, false}},
                        false},
        UsualMountsCase{"Version1WithoutTheMemoryController",
                        "4:memory:/a\n",
                        true,
                        {{"/sys/fs/cgroup/memory", false, true, false}},
                        false},
        UsualMountsCase{"NoHierarchyThere", "0::/a\n", true, {}, false},
        // Each group wanted must be found so, or the table is read for all.
        UsualMountsCase{"OnlyOneOfTwoThere",
                        "4:memory:/a\n0::/\n",
                        true,
                        {{"/sys/fs/cgroup/memory", false}},
                        false}),
    [](const ::testing::TestParamInfo<UsualMountsCase>& info) {
        return std::string(info.param.name);
    });

// A thread that leaves the first cgroup namespace reads /proc/self/cgroup
// in its own, whatever the process's first thread is in.
TEST(UsualMounts, AskTheCallingThreadsNamespace) {
    if (!in_first_cgroup_namespace()) {
        GTEST_SKIP() << "this test runs outside the first cgroup namespace";
    }
    int unshared = 0;
    bool in_first_after = true;
    std::thread([&unshared, &in_first_after] {
        unshared = unshare(CLONE_NEWCGROUP) == 0 ? 0 : errno;
        in_first_after = in_first_cgroup_namespace();
    }).join();
    if (unshared != 0) {
        GTEST_SKIP() << "cannot make a cgroup namespace here: " << std::strerror(unshared);
    }
    EXPECT_FALSE(in_first_after);
    EXPECT_TRUE(in_first_cgroup_namespace());
}

// On this machine: where the usual mounts find this process's groups, the
// mount table finds the same.
TEST(UsualMounts, AgreeWithTheMountTableForThisProcess) {
    UsualMounts usual;
    usual.on_hierarchy = on_cgroup_hierarchy;
    usual.in_first_cgroup_namespace = in_first_cgroup_namespace;
    CgroupSources with_usual;
    with_usual.pid = static_cast<long>(getpid());
    with_usual.usual_mounts = &usual;
    CgroupSources with_table = with_usual;
    with_table.usual_mounts = nullptr;
    with_table.mountinfo = "/proc/self/mountinfo";
    // The fast path alone: no mount table to fall back on.
    with_usual.mountinfo = "/nonexistent/mountinfo";
    const auto fast = find_memory_cgroups(with_usual);
    if (!fast) {
        GTEST_SKIP() << "this process's groups are not where systems mount them";
    }
    const auto table = find_memory_cgroups(with_table);
    ASSERT_TRUE(table);
    ASSERT_EQ(fast->size(), table->size());
    for (size_t h = 0; h < fast->size(); ++h) {
        const CgroupHierarchy& a = (*fast)[h];
        const CgroupHierarchy& b = (*table)[h];
        EXPECT_EQ(a.unified, b.unified);
        EXPECT_EQ(a.top_is_root, b.top_is_root);
        EXPECT_EQ(a.has_unseen_ancestors, b.has_unseen_ancestors);
        ASSERT_EQ(a.level_ends.size(), b.level_ends.size());
        for (size_t i = 0; i < a.level_ends.size(); ++i) {
            // The same group, whichever mount of the whole tree shows it.
            struct stat sa {};
            struct stat sb {};
            ASSERT_EQ(stat(std::string(level_directory(a, i)).c_str(), &sa), 0);
            ASSERT_EQ(stat(std::string(level_directory(b, i)).c_str(), &sb), 0);
            EXPECT_EQ(sa.st_ino, sb.st_ino) << level_directory(a, i);
            EXPECT_EQ(sa.st_dev, sb.st_dev) << level_directory(a, i);
        }
    }
}

// --- Each level's figures ----------------------------------------------------

struct LevelFiles {
    const char* name;
    bool unified;
    std::vector<std::pair<std::string, std::string>> files;
    FigureDepth depth;
    std::optional<LevelFigures> expected;  // nothing: the level is unknown
};

std::ostream& operator<<(std::ostream& out, const LevelFiles& c) {
    return out << c.name;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): two kinds of memory
LevelFigures with_stat(LevelFigures level, PageCacheFigures cache, int64_t anon, int64_t kernel) {
    level.has_stat = true;
    level.cache = cache;
    level.anon = anon;
    level.has_kernel = true;
    level.kernel = kernel;
    return level;
}

// What both versions' files below give: the same split, named two ways.
LevelFigures whole_level() {
    return with_stat(limited_level(8388608, 5242880),
                     {3145728, 2097152, 1048576, 65536, 4096, 262144}, 1048576, 524288);
}

void expect_same(const LevelFigures& read, const LevelFigures& expected) {
    EXPECT_EQ(read.max, expected.max);
    EXPECT_EQ(read.high, expected.high);
    EXPECT_EQ(read.memory_and_swap_limit, expected.memory_and_swap_limit);
    EXPECT_EQ(read.memory_and_swap_usage, expected.memory_and_swap_usage);
    EXPECT_EQ(read.has_usage, expected.has_usage);
    EXPECT_EQ(read.usage, expected.usage);
    EXPECT_EQ(read.has_stat, expected.has_stat);
    EXPECT_EQ(read.cache.total, expected.cache.total);
    EXPECT_EQ(read.cache.inactive, expected.cache.inactive);
    EXPECT_EQ(read.cache.active, expected.cache.active);
    EXPECT_EQ(read.cache.dirty, expected.cache.dirty);
    EXPECT_EQ(read.cache.writeback, expected.cache.writeback);
    EXPECT_EQ(read.cache.mapped, expected.cache.mapped);
    EXPECT_EQ(read.anon, expected.anon);
    EXPECT_EQ(read.has_kernel, expected.has_kernel);
    EXPECT_EQ(read.kernel, expected.kernel);
    EXPECT_EQ(read.hierarchical_limit, expected.hierarchical_limit);
}

class LevelFigureReading : public ::testing::TestWithParam<LevelFiles> {};

TEST_P(LevelFigureReading, GivesEachFigureAsTheKernelDoes) {
    const LevelFiles& c = GetParam();
    TempDir tree;
    for (const auto& [name, text] : c.files) {
        write_file(tree / name, text);
    }
    const std::optional<LevelFigures> read =
        read_level_figures(tree.path().string(), c.unified, c.depth, false);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
        expect_same(*read, *c.expected);
    }
}

std::pair<std::string, std::string> v2_stat() {
    return {"memory.stat",
            "anon 1048576\nfile 3145728\nkernel 524288\nkernel_stack 16384\nsock 0\n"
            "shmem 0\nfile_mapped 262144\nfile_dirty 65536\nfile_writeback 4096\n"
            "inactive_anon 0\nactive_anon 1048576\ninactive_file 2097152\nactive_file 1048576\n"
            "unevictable 0\n"};
}

std::pair<std::string, std::string> v1_stat() {
    return {"memory.stat",
            "cache 4096\nrss 0\nmapped_file 0\ninactive_file 0\n"
            "hierarchical_memory_limit 4194304\nhierarchical_memsw_limit 9223372036854771712\n"
            "total_cache 3145728\ntotal_rss 1048576\ntotal_mapped_file 262144\n"
            "total_dirty 65536\ntotal_writeback 4096\ntotal_inactive_file 2097152\n"
            "total_active_file 1048576\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelFigureReading,
    ::testing::Values(
        LevelFiles{"Version2Whole",
                   true,
                   {{"memory.max", "8388608\n"},
                    {"memory.high", "6291456\n"},
                    {"memory.current", "5242880\n"},
                    v2_stat()},
                   FigureDepth::everything,
                   [] {
                       LevelFigures l = whole_level();
                       l.high = 6291456;
                       return l;
                   }()},
        // A quick reading: the limits and usage alone.
        LevelFiles{"Version2LimitsOnly",
                   true,
                   {{"memory.max", "8388608\n"}, {"memory.current", "5242880\n"}, v2_stat()},
                   FigureDepth::limits,
                   limited_level(8388608, 5242880)},
        LevelFiles{"Version1Whole",
                   false,
                   {{"memory.limit_in_bytes", "8388608\n"},
                    {"memory.usage_in_bytes", "5242880\n"},
                    {"memory.kmem.usage_in_bytes", "524288\n"},
                    v1_stat()},
                   FigureDepth::everything,
                   [] {
                       LevelFigures l = whole_level();
                       l.hierarchical_limit = 4194304;
                       return l;
                   }()},
        // Memory and swap together, where swap is accounted.
        LevelFiles{"Version1WithSwap",
                   false,
                   {{"memory.limit_in_bytes", "9223372036854771712\n"},
                    {"memory.memsw.limit_in_bytes", "6291456\n"},
                    {"memory.usage_in_bytes", "2097152\n"},
                    {"memory.memsw.usage_in_bytes", "4194304\n"}},
                   FigureDepth::everything,
                   [] {
                       LevelFigures l = limited_level(figure_max, 2097152);
                       l.memory_and_swap_limit = 6291456;
                       l.memory_and_swap_usage = 4194304;
                       return l;
                   }()},
        // No limit: the usage is not read, so a missing one says nothing.
        LevelFiles{"Version2Unlimited",
                   true,
                   {{"memory.max", "max\n"}},
                   FigureDepth::everything,
                   LevelFigures{}},
        LevelFiles{"Version1Unlimited",
                   false,
                   {{"memory.limit_in_bytes", "9223372036854771712\n"}},
                   FigureDepth::everything,
                   LevelFigures{}},
        // The root of version 2 has no limit files at all.
        LevelFiles{"Version2Root",
                   true,
                   {{"memory.current", "1\n"}},
                   FigureDepth::everything,
                   LevelFigures{}},
        // A statistics file that cannot be read leaves the limits standing.
        LevelFiles{"StatisticsTooLong",
                   true,
                   {{"memory.max", "8388608\n"},
                    {"memory.current", "5242880\n"},
                    {"memory.stat", std::string(100'000, 'x')}},
                   FigureDepth::everything,
                   limited_level(8388608, 5242880)},
        LevelFiles{
            "UsageMissing", true, {{"memory.max", "4194304\n"}}, FigureDepth::limits, std::nullopt},
        LevelFiles{"UsageOfMax",
                   true,
                   {{"memory.max", "4194304\n"}, {"memory.current", "max\n"}},
                   FigureDepth::limits,
                   std::nullopt},
        LevelFiles{"LimitUnreadable",
                   true,
                   {{"memory.max", "many\n"}},
                   FigureDepth::limits,
                   std::nullopt}),
    [](const ::testing::TestParamInfo<LevelFiles>& info) { return std::string(info.param.name); });

// What a level's children keep from its reclaim with memory.min: as far as
// each uses it, and nothing of memory.low, which the kernel reclaims before
// it kills.
void write_protecting_children(const TempDir& tree) {
    write_file(tree / "memory.max", "25165824\n");
    write_file(tree / "memory.current", "20971520\n");
    write_file(tree / "memory.stat", "file 16777216\ninactive_file 16777216\n");
    for (const auto& [child, least, low, used] : {std::tuple{"cache", "16777216", "0", "14680064"},
                                                  std::tuple{"job", "1048576", "0", "4194304"},
                                                  std::tuple{"low", "0", "8388608", "2097152"}}) {
        fs::create_directories(tree / child);
        write_file(tree / child / "memory.min", std::string(least) + "\n");
        write_file(tree / child / "memory.low", std::string(low) + "\n");
        write_file(tree / child / "memory.current", std::string(used) + "\n");
    }
}

// The statistics text's digest tells a flush: any change in it changes the
// digest, and the same text gives the same one.
TEST(LevelFigures, DigestTheStatisticsButTheLimits) {
    TempDir tree;
    write_file(tree / "memory.max", "25165824\n");
    write_file(tree / "memory.current", "20971520\n");
    const auto digest_of = [&tree](const std::string& stat) {
        write_file(tree / "memory.stat", stat);
        const auto level =
            read_level_figures(tree.path().string(), true, FigureDepth::everything, false);
        return level ? level->stat_digest : 0;
    };
    const uint64_t first = digest_of("file 16777216\npgfault 100\n");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(digest_of("file 16777216\npgfault 100\n"), first);
    // A figure the guard does not use changes too.
    EXPECT_NE(digest_of("file 16777216\npgfault 101\n"), first);
    // Version 1's limits are no statistics: a write changes them at once.
    const uint64_t limited = digest_of("total_cache 8192\nhierarchical_memory_limit 4194304\n");
    EXPECT_EQ(digest_of("total_cache 8192\nhierarchical_memory_limit 2097152\n"), limited);
    EXPECT_NE(digest_of("total_cache 4096\nhierarchical_memory_limit 4194304\n"), limited);
}

TEST(LevelFigures, CountsWhatTheChildrenProtect) {
    TempDir tree;
    write_protecting_children(tree);
    const auto level =
        read_level_figures(tree.path().string(), true, FigureDepth::everything, false);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->protected_by_children, 14680064 + 1048576);
}

// With one descriptor free, the children's protection is read all the same.
TEST(LevelFigures, ReadsTheChildrenOneDescriptorAtATime) {
    TempDir tree;
    write_protecting_children(tree);
    const std::string failure = run_in_child([&tree]() -> std::string {
        if (std::string failed = leave_one_descriptor_free(); !failed.empty()) {
            return failed;
        }
        const auto level =
            read_level_figures(tree.path().string(), true, FigureDepth::everything, false);
        if (!level) {
            return "not read";
        }
        return level->protected_by_children == 14680064 + 1048576
                   ? ""
                   : "protected " + std::to_string(level->protected_by_children);
    });
    EXPECT_EQ(failure, "");
}

TEST(HostFigures, ReadsTotalAndAvailable) {
    const auto host =
        host_figures("MemTotal: 4194304 kB\nMemFree: 1 kB\nMemAvailable: 1048576 kB\n");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->total, 4 * kib * mib);
    EXPECT_EQ(host->available, kib * mib);
    // Kernels before 3.14 have no MemAvailable.
    EXPECT_EQ(host_figures("MemTotal: 4194304 kB\nMemFree: 1048576 kB\n"), std::nullopt);
    // kB times 1024 cannot overflow.
    const auto huge =
        host_figures("MemTotal: 9223372036854775807 kB\nMemAvailable: 9223372036854775807 kB\n");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->available, figure_max);
}

TEST(PressureFile, GivesTheSomeTotal) {
    EXPECT_EQ(pressure_total_microseconds("some avg10=0.00 avg60=0.00 avg300=0.00 total=1234\n"
                                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=99\n"),
              1234);
    EXPECT_EQ(pressure_total_microseconds("full avg10=0.00 total=99\n"), std::nullopt);
    EXPECT_EQ(pressure_total_microseconds("some avg10=0.00\n"), std::nullopt);
}

TEST(StatisticsFile, GivesThePagesReadInAgain) {
    struct Case {
        const char* name;
        const char* stat;
        std::optional<int64_t> pages;
    };
    const Case cases[] = {
        {"Split", "anon 4096\nworkingset_refault_anon 3\nworkingset_refault_file 40\n", 43},
        {"Before5.9", "file 8192\nworkingset_refault 7\n", 7},
        // Version 1's with its children's are not the group's own.
        {"Version1OwnOnly",
         "workingset_refault_file 1\ntotal_workingset_refault_anon 2\n"
         "total_workingset_refault_file 30",
         1},
        {"NotGiven", "anon 4096\ntotal_workingset_refault_file 30\n", std::nullopt},
        {"NotACount", "workingset_refault_file lots\n", std::nullopt},
        {"Huge", "workingset_refault_anon 9223372036854775807\nworkingset_refault_file 1\n",
         figure_max},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refaulted_pages(c.stat), c.pages) << c.name;
    }
}

// --- The whole reading of a faked tree ---------------------------------------

class FakedTree {
public:
    FakedTree() {
        fs::create_directories(root_ / "parent/job");
        write_file(dir_ / "cgroup", "0::/parent/job\n");
        write_file(dir_ / "mountinfo",
                   "30 25 0:26 / " + root_.string() + " rw - cgroup2 cgroup2 rw\n");
        write_file(dir_ / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
        write_file(root_ / "memory.current", "900000000\n");
        write_file(root_ / "memory.pressure", "some avg10=0.00 total=123456\n");
        write_file(root_ / "parent/memory.max", "8388608\n");
        write_file(root_ / "parent/memory.current", "6291456\n");
        write_file(root_ / "parent/memory.stat", "anon 6291456\n");
        write_file(root_ / "parent/job/memory.max", "max\n");
        write_file(root_ / "parent/job/memory.current", "6291456\n");
        write_file(root_ / "parent/job/memory.pressure",
                   "some avg10=0.00 avg60=0.00 avg300=0.00 total=5000\n");
        write_file(root_ / "parent/job/memory.stat", "anon 6291456\nworkingset_refault_file 9\n");
        write_file(root_ / "memory.stat", "anon 6291456\nworkingset_refault_file 99999\n");
    }

    const fs::path& dir() const { return dir_.path(); }
    const fs::path& root() const { return root_; }

    std::optional<std::vector<CgroupHierarchy>> groups() const {
        return find_memory_cgroups({cgroup_.c_str(), mountinfo_.c_str(), 1});
    }
    // The least headroom over the tree and the host, every figure read.
    std::optional<int64_t> available(FigureDepth depth = FigureDepth::everything) const {
        const auto found = groups();
        if (!found) {
            return std::nullopt;
        }
        const auto figures = read_memory_figures(*found, depth, {meminfo_.c_str()});
        if (!figures) {
            return std::nullopt;
        }
        const auto headroom = least_headroom(*figures, nullptr, nullptr, CountingRules{}, 0);
        return headroom ? std::optional(headroom->available) : std::nullopt;
    }

private:
    TempDir dir_;
    std::string cgroup_ = (dir_ / "cgroup").string();
    std::string mountinfo_ = (dir_ / "mountinfo").string();
    std::string meminfo_ = (dir_ / "meminfo").string();
    fs::path root_ = dir_ / "cg";
};

TEST(MemoryFigures, TakesTheLeastAlongTheTreeAndTheHost) {
    FakedTree tree;
    EXPECT_EQ(tree.available(), 8388608 - 6291456);
    // A limit set on a level that had none counts at once, in a quick
    // reading too: every level's limits are read each time.
    write_file(tree.root() / "parent/job/memory.max", "7340032\n");
    EXPECT_EQ(tree.available(FigureDepth::limits), 7340032 - 6291456);
    // Where the host has less, the host binds.
    write_file(tree.dir() / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 132096 kB\n");
    EXPECT_EQ(tree.available(), 132096 * kib - 256 * mib);
}

// A /proc/meminfo that cannot be read hides nothing smaller than the
// groups' figures.
TEST(MemoryFigures, AnUnreadableMeminfoLeavesTheGroupsFigures) {
    FakedTree tree;
    fs::remove(tree.dir() / "meminfo");
    ASSERT_EQ(mkfifo((tree.dir() / "meminfo").c_str(), 0600), 0);
    EXPECT_EQ(tree.available(), 8388608 - 6291456);
}

// Once a limit has been seen, a level that cannot be read hides it: the
// reading is unknown, not the next figure down.
TEST(MemoryFigures, AnUnreadableLevelMakesTheReadingUnknown) {
    FakedTree tree;
    fs::remove(tree.root() / "parent/memory.current");
    EXPECT_EQ(tree.available(), std::nullopt);
    write_file(tree.root() / "parent/memory.current", "6291456\n");
    EXPECT_EQ(tree.available(), 8388608 - 6291456);
}

// The group's own pressure says whether it is held back; the host's, or
// the root group's, which is the host's, says nothing of it.
TEST(MemoryFigures, OnlyTheGroupsOwnPressureCounts) {
    FakedTree tree;
    EXPECT_EQ(group_stall_microseconds(*tree.groups()), 5000);
    for (const char* groups : {"4:memory:/\n", "0::/\n"}) {
        write_file(tree.dir() / "cgroup", groups);
        EXPECT_EQ(group_stall_microseconds(*tree.groups()), std::nullopt) << groups;
    }
}

// So do its refaults: the root's are every group's.
TEST(MemoryFigures, OnlyTheGroupsOwnRefaultsCount) {
    FakedTree tree;
    EXPECT_EQ(group_refaulted_pages(*tree.groups()), 9);
    write_file(tree.dir() / "cgroup", "0::/\n");
    EXPECT_EQ(group_refaulted_pages(*tree.groups()), std::nullopt);
    write_file(tree.dir() / "cgroup", "0::/parent\n");
    EXPECT_EQ(group_refaulted_pages(*tree.groups()), std::nullopt);  // its stat has none
}

// A hierarchy's own root takes no limit and is not read; a cgroup
// namespace's root is an ordinary group, read like any other.
TEST(MemoryFigures, ReadsEveryLevelButTheHierarchysOwnRoot) {
    FakedTree tree;
    write_file(tree.dir() / "cgroup", "0::/\n");
    write_file(tree.root() / "memory.max", "1073741824\n");
    const int64_t host = 8388608 * kib - 256 * mib;
    EXPECT_EQ(tree.available(), host);
    EXPECT_EQ(group_stall_microseconds(*tree.groups()), std::nullopt);
    write_file(tree.root() / "cgroup.events", "populated 1\nfrozen 0\n");
    EXPECT_EQ(tree.available(), 1073741824 - 900000000);
    EXPECT_EQ(group_stall_microseconds(*tree.groups()), 123456);

    write_file(tree.dir() / "cgroup", "4:memory:/job\n");
    write_file(tree.dir() / "mountinfo",
               "50 40 0:33 / " + tree.root().string() + " rw - cgroup cgroup rw,memory\n");
    write_file(tree.root() / "memory.limit_in_bytes", "not a figure\n");
    write_file(tree.root() / "job/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_EQ(tree.available(), std::nullopt);
    write_file(tree.root() / "cgroup.sane_behavior", "0\n");
    EXPECT_EQ(tree.available(), host);
}

// Version 1 names the least limit above what is mounted.
TEST(MemoryFigures, CountsVersion1sLimitAboveWhatIsMounted) {
    FakedTree tree;
    write_file(tree.dir() / "cgroup", "4:memory:/ctr/job\n");
    write_file(tree.dir() / "mountinfo",
               "50 40 0:33 /ctr " + tree.root().string() + " ro - cgroup cgroup rw,memory\n");
    fs::create_directories(tree.root() / "job");
    write_file(tree.root() / "memory.limit_in_bytes", "9223372036854771712\n");
    write_file(tree.root() / "memory.usage_in_bytes", "3145728\n");
    write_file(tree.root() / "job/memory.limit_in_bytes", "9223372036854771712\n");
    write_file(tree.root() / "job/memory.usage_in_bytes", "2097152\n");
    write_file(tree.root() / "job/memory.stat", "hierarchical_memory_limit 4194304\n");
    EXPECT_EQ(tree.available(), 4194304 - 3145728);
}

}  // namespace
