// The real program under real memory limits: in memory cgroups of the
// test's own, in the layouts containers make, with the kernel's files
// failing or replaced, and against the plain loop, which the same limit
// kills.

#include "support/launch.h"
#include "support/memory_cgroup.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int large_descriptor_limit = 20000;

// Why the program's calls cannot be timed here, or "".
std::string why_no_timed_run() {
    if (under_emulation()) {
        return "the emulator's own waits fall inside the program's calls";
    }
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizers' own work makes every call slower";
#else
    return "";
#endif
}

// Why a run under a memory limit cannot be measured here, or "".
std::string why_no_limited_run() {
    if (under_emulation()) {
        return "the emulator's own memory counts against the group";
    }
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizers' own memory counts against the group";
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        (limit.rlim_max < static_cast<rlim_t>(large_descriptor_limit) && geteuid() != 0)) {
        return "the descriptor limit cannot be raised to " + std::to_string(large_descriptor_limit);
    }
    return "";
#endif
}

// The count lines a report holds before it ended, wherever it ended.
int count_lines(const std::string& report) {
    int count = 0;
    size_t line = 0;
    for (size_t end = report.find('\n'); end != std::string::npos;
         line = end + 1, end = report.find('\n', line)) {
        if (report.compare(line, end - line, std::to_string(count)) != 0) {
            break;
        }
        ++count;
    }
    return count;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// How a limited run is set up, besides its group.
enum class Situation {
    plain,
    // Each CPU has charged pages ahead to the group: a short program ran in
    // it on every one of them just before.
    warmed_on_every_cpu,
    // The group holds clean page cache, which the kernel reclaims before it
    // kills.
    clean_page_cache,
    // The group holds 12 MiB of dirty page cache, just written: the kernel
    // writes it back and reclaims it before it kills.
    dirty_page_cache,
    // Another process in the group rewrites a 64 MiB file, over and over,
    // while the program runs: the page cache comes and goes faster than
    // the statistics show it.
    file_rewritten_during_the_run,
    // The program runs three levels below the limited group.
    deep_in_the_group,
    // The program's file is not in the page cache: each page it runs is
    // read in, and charged, on the way.
    program_not_cached,
    // One read of a file of the guard's fails, with ENFILE, once.
    second_limit_read_fails,
    first_cgroup_read_fails,
    // A host with many containers: 20,000 mounts, read through from a
    // cgroup namespace.
    many_mounts,
    // unshare -C with the hierarchy not mounted again.
    namespace_root_below_the_mount,
    // The group lies outside the cgroup namespace's root.
    group_outside_the_namespace_root,
    // A container's own group bound over the hierarchy's mount point, the
    // limit on the child group the program runs in.
    own_group_over_the_mount_point,
    // A FIFO over /proc/meminfo: the groups' figures still count.
    fifo_over_meminfo,
    // / bound over itself, which hides none of the mounts beneath.
    root_over_itself,
};

struct MemoryLimitCase {
    const char* name;
    int64_t limit_bytes;
    bool on_parent;        // the limit is set on a parent group alone
    bool kills_unguarded;  // a loop with no guard dies of it
    Situation setup = Situation::plain;
    int least_percent = 80;  // of the plain loop's count, at least
    // Where the host has swap, the guard asks the kernel for no drain of
    // the pages charged ahead (docs/memory-guard.md), and this holds instead.
    int least_percent_with_swap = -1;
    // Runs of the plain loop, the lowest count of which the program is held
    // to: where the kill point varies by more than the bar leaves, one run
    // is no measure of what memory allows.
    int unguarded_runs = 1;
};

bool host_has_swap() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long long kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "SwapTotal:") {
            return kib > 0;
        }
        meminfo.ignore(64, '\n');
    }
    return true;  // not known: as if there were
}

std::ostream& operator<<(std::ostream& out, const MemoryLimitCase& c) {
    return out << c.name;
}

const char* const strace_path = "/usr/bin/strace";

// Runs the program (or the plain loop) under strace, which makes one read
// of `path` fail; strace itself stays out of the group.
void run_under_strace(Launch& launch, const MemoryCgroup& group, const std::string& path,
                      int failing_open) {
    const std::string program = launch.program;
    launch.program = strace_path;
    launch.arguments = {
        "-f",          "-qq",
        "-o",          "/dev/null",
        "-e",          "trace=openat",
        "-e",          "inject=openat:error=ENFILE:when=" + std::to_string(failing_open),
        "-P",          path,
        "--",          "/bin/sh",
        "-c",          "echo 0 > \"$0/cgroup.procs\" && exec \"$1\"",
        group.group(), program};
    // On one CPU: traced, the program would wander over them all, and the
    // pages it charges ahead on each would count as used.
    launch.prepare = [](const fs::path&) -> std::string {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        (void)sched_setaffinity(0, sizeof one, &one);
        return "";
    };
}

// In the child: a short program on each CPU, in the group.
void warm_every_cpu(const MemoryCgroup& group) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) == 0 && group.join().empty()) {
                execl("/bin/true", "true", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// Writes `pages` pages into the page cache, left dirty or written back.
std::string fill_page_cache(const fs::path& scratch, int pages, bool clean) {
    const fs::path file = scratch / "cache";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'c');
    for (int i = 0; fd >= 0 && i < pages; ++i) {
        (void)!write(fd, page.data(), page.size());
    }
    if (fd < 0 || (clean && fdatasync(fd) != 0)) {
        return "cannot fill the page cache";
    }
    close(fd);
    return "";
}

// In the child, in the group: a process that rewrites a file larger than
// the limit until the program ends, given half a second to get going.
std::string rewrite_a_file_meanwhile(const fs::path& scratch) {
    const pid_t writer = fork();
    if (writer < 0) {
        return "cannot start the writer";
    }
    if (writer == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        // None of the launcher's descriptors: it waits for the end of its
        // set-up pipe, and the report's.
        if (close_range(0, ~0U, 0) != 0) {
            for (int fd = 0; fd < 1024; ++fd) {
                close(fd);
            }
        }
        const fs::path file = scratch / "rewritten";
        const std::string chunk(1 << 20, 'r');
        while (true) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                _exit(1);
            }
            for (int i = 0; i < 64; ++i) {
                (void)!write(fd, chunk.data(), chunk.size());
            }
            close(fd);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return "";
}

// Drops the program's file from the page cache, as before its first run.
std::string drop_from_page_cache(const char* program) {
    const int fd = open(program, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        return "skip: cannot drop the program from the page cache";
    }
    close(fd);
    return "";
}

std::string mount_many(const fs::path& scratch) {
    if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
        return failure;
    }
    // As long a mount point as container engines' overlays have.
    const fs::path point = scratch / ("overlay-" + std::string(120, 'f') + "-merged");
    fs::create_directories(point);
    if (mount("none", point.c_str(), "tmpfs", 0, "size=4k") != 0) {
        return "skip: " + errno_text("cannot mount a tmpfs");
    }
    for (int i = 0; i < 20'000; ++i) {
        if (mount(point.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "skip: " + errno_text("cannot make 20,000 mounts");
        }
    }
    return "";
}

std::string enter_cgroup_namespace() {
    if (unshare(CLONE_NEWCGROUP) != 0) {
        return "skip: " + errno_text("no cgroup namespace");
    }
    return "";
}

// What the layouts need beyond the group: a sibling pair of child groups,
// or the limit moved onto the child, undone when the case ends.
class Layout {
public:
    Layout(const MemoryLimitCase& c, const MemoryCgroup& group) : group_(group) {
        if (c.setup == Situation::group_outside_the_namespace_root) {
            for (const char* child : {"/inside", "/outside"}) {
                children_.push_back(group.group() + child);
                (void)mkdir(children_.back().c_str(), 0755);
            }
        }
        if (c.setup == Situation::deep_in_the_group) {
            std::string level = group.group();
            for (const char* child : {"/l1", "/l2", "/l3"}) {
                level += child;
                children_.insert(children_.begin(), level);  // the deepest first
                (void)mkdir(level.c_str(), 0755);
            }
        }
        if (c.setup == Situation::own_group_over_the_mount_point) {
            (void)write_cgroup_file(group.limit_file(group.parent()),
                                    group.unified() ? "max" : "-1");
            (void)write_cgroup_file(group.limit_file(group.group()), std::to_string(c.limit_bytes));
        }
    }
    ~Layout() {
        for (const std::string& child : children_) {
            (void)rmdir(child.c_str());
        }
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    std::string prepare(Situation setup, const fs::path& scratch) const {
        switch (setup) {
            case Situation::clean_page_cache:
            case Situation::dirty_page_cache: {
                const bool clean = setup == Situation::clean_page_cache;
                std::string failure = group_.join();
                return failure.empty() ? fill_page_cache(scratch, clean ? 512 : 3072, clean)
                                       : failure;
            }
            case Situation::file_rewritten_during_the_run: {
                std::string failure = group_.join();
                return failure.empty() ? rewrite_a_file_meanwhile(scratch) : failure;
            }
            case Situation::deep_in_the_group: return join_group(children_.front());
            case Situation::many_mounts: {
                // In a cgroup namespace of its own, so that the program
                // reads the whole mount table to find its group.
                std::string failure = mount_many(scratch);
                if (failure.empty()) {
                    failure = group_.join();
                }
                return failure.empty() ? enter_cgroup_namespace() : failure;
            }
            case Situation::namespace_root_below_the_mount: {
                std::string failure = group_.join();
                return failure.empty() ? enter_cgroup_namespace() : failure;
            }
            case Situation::group_outside_the_namespace_root: {
                std::string failure = join_group(children_[0]);
                if (failure.empty()) {
                    failure = enter_cgroup_namespace();
                }
                return failure.empty() ? join_group(children_[1]) : failure;
            }
            case Situation::own_group_over_the_mount_point: {
                std::string failure = group_.join();
                if (failure.empty()) {
                    failure = enter_own_mount_namespace();
                }
                const std::string mount_point = fs::path(group_.parent()).parent_path().string();
                if (failure.empty() && mount(group_.parent().c_str(), mount_point.c_str(), nullptr,
                                             MS_BIND, nullptr) != 0) {
                    failure = "skip: " + errno_text("cannot bind the group over the hierarchy");
                }
                return failure;
            }
            case Situation::fifo_over_meminfo: {
                std::string failure = enter_own_mount_namespace();
                const fs::path fifo = scratch / "meminfo";
                if (failure.empty() &&
                    (mkfifo(fifo.c_str(), 0600) != 0 ||
                     mount(fifo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0)) {
                    failure = "skip: " + errno_text("cannot put a FIFO over /proc/meminfo");
                }
                return failure.empty() ? group_.join() : failure;
            }
            case Situation::root_over_itself: {
                std::string failure = enter_own_mount_namespace();
                if (failure.empty() && mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    failure = "skip: " + errno_text("cannot bind / over itself");
                }
                return failure.empty() ? group_.join() : failure;
            }
            default: return group_.join();
        }
    }

private:
    const MemoryCgroup& group_;
    std::vector<std::string> children_;
};

Outcome run_limited(const MemoryLimitCase& c, const char* program, Situation setup) {
    MemoryCgroup group(c.limit_bytes, c.on_parent);
    if (!group.skipped().empty()) {
        Outcome skipped;
        skipped.skipped = group.skipped();
        return skipped;
    }
    const Layout layout(c, group);
    Launch launch;
    launch.program = program;
    launch.descriptor_limit = large_descriptor_limit;
    launch.prepare = [&layout, setup](const fs::path& scratch) {
        return layout.prepare(setup, scratch);
    };
    if (setup == Situation::warmed_on_every_cpu) {
        warm_every_cpu(group);
    }
    if (setup == Situation::program_not_cached) {
        if (std::string failure = drop_from_page_cache(program); !failure.empty()) {
            Outcome skipped;
            skipped.skipped = failure;
            return skipped;
        }
    }
    const std::string limit_file = group.limit_file(group.group());
    if (setup == Situation::second_limit_read_fails) {
        run_under_strace(launch, group, limit_file, 2);
    } else if (setup == Situation::first_cgroup_read_fails) {
        run_under_strace(launch, group, "/proc/self/cgroup", 1);
    }
    TempDir dir;
    return run_program(launch, dir.path());
}

bool needs_strace(Situation setup) {
    return setup == Situation::second_limit_read_fails ||
           setup == Situation::first_cgroup_read_fails;
}

class EndToEndMemoryLimit : public ::testing::TestWithParam<MemoryLimitCase> {};

// Under a memory cgroup limit that the table outgrows, the program ends with
// its report and status 0, where a plain loop is killed; only the program
// is in the limited group, each run in a fresh one.
TEST_P(EndToEndMemoryLimit, EndsWithTheReportWhereAPlainLoopIsKilled) {
    const MemoryLimitCase& c = GetParam();
    if (const std::string why = why_no_limited_run(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (needs_strace(c.setup) && access(strace_path, X_OK) != 0) {
        GTEST_SKIP() << "no strace to make a read fail (on Debian: apt-get install strace)";
    }
    // The plain loop reads none of the guard's files: it runs as plainly.
    const Situation unguarded_setup = needs_strace(c.setup) ? Situation::plain : c.setup;
    int killed_after = 0;
    int unguarded_status = 0;
    for (int run = 0; run < c.unguarded_runs; ++run) {
        const Outcome unguarded = run_limited(c, plain_loop_path(), unguarded_setup);
        if (!unguarded.skipped.empty()) {
            GTEST_SKIP() << unguarded.skipped;
        }
        const int count = count_lines(unguarded.report);
        killed_after = run == 0 ? count : std::min(killed_after, count);
        unguarded_status = unguarded.wait_status;
        if (c.kills_unguarded) {
            ASSERT_TRUE(WIFSIGNALED(unguarded.wait_status) &&
                        WTERMSIG(unguarded.wait_status) == SIGKILL)
                << "the plain loop was not killed by the limit; wait status "
                << unguarded.wait_status;
        }
    }

    const Outcome guarded = run_limited(c, probe_path(), c.setup);
    if (!guarded.skipped.empty()) {
        GTEST_SKIP() << guarded.skipped;
    }
    expect_clean_exit(guarded);
    const int mutexes = count_lines(guarded.report);
    if (c.kills_unguarded) {
        // With memory kept for the rest of the run, a file can be made.
        EXPECT_EQ(guarded.report, expected_report(mutexes, "valid"));
        // The kill point varies from run to run: a loose bound.
        const int least = c.least_percent_with_swap >= 0 && host_has_swap()
                              ? c.least_percent_with_swap
                              : c.least_percent;
        EXPECT_GE(mutexes, killed_after * least / 100)
            << "the plain loop was killed after " << killed_after << " mutexes";
        std::cout << c.name << ": " << mutexes << " mutexes, the plain loop killed after "
                  << killed_after << " (" << 100 * mutexes / std::max(killed_after, 1) << " %)\n";
    } else {
        // Where the plain loop makes the whole table, so must the program.
        EXPECT_TRUE(WIFEXITED(unguarded_status)) << "wait status " << unguarded_status;
        Launch counting;
        counting.descriptor_limit = large_descriptor_limit;
        const int open_at_start = descriptors_open_at_start(counting);
        EXPECT_EQ(guarded.report,
                  expected_report(large_descriptor_limit - open_at_start, "invalid: 1450"));
    }
}

// 20,000 mutexes take about 9.6 MB: 6 MiB kills a plain loop every time,
// 8 MiB only most times.
INSTANTIATE_TEST_SUITE_P(
    Limits, EndToEndMemoryLimit,
    ::testing::Values(
        MemoryLimitCase{"FourMiB", 4 << 20, false, true},
        MemoryLimitCase{"SixMiB", 6 << 20, false, true},
        MemoryLimitCase{"SixMiBOnTheParent", 6 << 20, true, true},
        MemoryLimitCase{"SixtyFourMiB", 64 << 20, false, false},
        // Where the warming leaves the counter short, the kernel is asked to
        // give back what each CPU charged ahead, where it would drain them
        // only as a charge fails, and not always in time
        // (docs/memory-guard.md).
        // Without, the program moves from CPU to CPU to use them; where the
        // counter cannot pay the table's first growth, it stops there.
        MemoryLimitCase{"WarmedOnEveryCpu", 7 << 20, false, true, Situation::warmed_on_every_cpu,
                        75, 50},
        MemoryLimitCase{"WarmedOnEveryCpuParentOnly", 7 << 20, true, true,
                        Situation::warmed_on_every_cpu, 75, 50},
        MemoryLimitCase{"WarmedOnEveryCpuFourMiB", 4 << 20, false, true,
                        Situation::warmed_on_every_cpu, 75, 1},
        MemoryLimitCase{"CleanPageCache", 6 << 20, false, true, Situation::clean_page_cache, 85},
        MemoryLimitCase{"DirtyPageCache", 16 << 20, false, false, Situation::dirty_page_cache},
        MemoryLimitCase{"FileRewrittenDuringTheRun", 16 << 20, false, false,
                        Situation::file_rewritten_during_the_run},
        // Making the groups between charged their kernel memory to the
        // limited one in batches, and what is left of those stays charged
        // ahead to the ancestors, where no charge of the program's can use
        // it, some 0.9 MiB under 6 MiB, until the kernel is asked for it.
        MemoryLimitCase{"DeepInTheGroup", 6 << 20, false, true, Situation::deep_in_the_group, 85,
                        75},
        // Its own file, read in on a first run, is charged to the group
        // too, where the plain loop's is a few pages; what it does not run
        // is given back. The plain loop is killed at 8,414 or at 9,233 on
        // 15 CPUs, run by run, 9 % apart: the lowest of three is the bar.
        // The program makes 83 to 99 % of it (docs/memory-guard.md), and
        // the least of that where all three loops reach 9,233: this holds
        // it to a little below.
        MemoryLimitCase{"ProgramNotCached", 4 << 20, false, true, Situation::program_not_cached, 80,
                        -1, 3},
        MemoryLimitCase{"SecondLimitReadFails", 4 << 20, false, true,
                        Situation::second_limit_read_fails},
        MemoryLimitCase{"FirstCgroupReadFails", 4 << 20, false, true,
                        Situation::first_cgroup_read_fails},
        MemoryLimitCase{"TwentyThousandMounts", 4 << 20, false, true, Situation::many_mounts},
        MemoryLimitCase{"NamespaceRootBelowTheMount", 4 << 20, false, true,
                        Situation::namespace_root_below_the_mount},
        MemoryLimitCase{"GroupOutsideTheNamespaceRoot", 4 << 20, false, true,
                        Situation::group_outside_the_namespace_root},
        MemoryLimitCase{"OwnGroupOverTheMountPoint", 4 << 20, true, true,
                        Situation::own_group_over_the_mount_point},
        MemoryLimitCase{"FifoOverMeminfo", 4 << 20, false, true, Situation::fifo_over_meminfo},
        MemoryLimitCase{"RootBoundOverItself", 4 << 20, false, true, Situation::root_over_itself}),
    [](const ::testing::TestParamInfo<MemoryLimitCase>& info) {
        return std::string(info.param.name);
    });

// --- Limits and groups that change while the program runs ---------------------

// What changes once the program has written 5,000 lines: limits are set to
// the usage and a mebibyte, on a group that had one far above the run's
// needs, or none at all, on the program's own group or its parent; or the
// program is moved into a fresh group of its own.
enum class MidRunChange { lower_own, set_own, set_on_parent, move_to_small_group };

struct MidRunCase {
    const char* name;
    MidRunChange change;
};

std::ostream& operator<<(std::ostream& out, const MidRunCase& c) {
    return out << c.name;
}

std::string unlimited(const MemoryCgroup& group) {
    return group.unified() ? "max" : "-1";
}

// The groups of one run: the one the program starts in, under a parent
// made for it, and the small group it may be moved to.
class MidRunGroups {
public:
    explicit MidRunGroups(MidRunChange change)
        : start_(int64_t{1} << 30, true), small_(int64_t{5} << 19, false), change_(change) {
        if (!skipped().empty()) {
            return;
        }
        // The parent made for the run bears no limit unless this one.
        (void)write_cgroup_file(start_.limit_file(start_.parent()), unlimited(start_));
        if (change == MidRunChange::lower_own) {
            (void)write_cgroup_file(start_.limit_file(start_.group()), std::to_string(1 << 30));
        } else {
            (void)write_cgroup_file(start_.limit_file(start_.group()), unlimited(start_));
        }
    }

    std::string skipped() const {
        return !start_.skipped().empty() ? start_.skipped() : small_.skipped();
    }
    const MemoryCgroup& start() const { return start_; }

    // Made while the program is still writing, a page ahead of the reader.
    bool apply(pid_t pid) const {
        const bool on_parent = change_ == MidRunChange::set_on_parent;
        const std::string& limited = on_parent ? start_.parent() : start_.group();
        switch (change_) {
            case MidRunChange::move_to_small_group:
                return write_cgroup_file(small_.group() + "/cgroup.procs", std::to_string(pid));
            default: {
                const std::string usage_file =
                    limited + (start_.unified() ? "/memory.current" : "/memory.usage_in_bytes");
                const long long usage = std::stoll(read_cgroup_file(usage_file));
                return write_cgroup_file(start_.limit_file(limited),
                                         std::to_string(usage + (1 << 20)));
            }
        }
    }

private:
    MemoryCgroup start_;
    MemoryCgroup small_;
    MidRunChange change_;
};

// Runs `program` in fresh groups and makes the change at 5,000 lines. The
// report is read slowly up to there (some 40 ms), then at full speed, so
// that the program runs on to the new limit long before its last reading
// is 100 ms old.
Outcome run_with_change(const char* program, MidRunChange change) {
    Outcome outcome;
    const MidRunGroups groups(change);
    if (outcome.skipped = groups.skipped(); !outcome.skipped.empty()) {
        return outcome;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        outcome.skipped = "skip: no pipe";
        return outcome;
    }
    // A pipe of one page keeps the program a few hundred lines ahead.
    (void)fcntl(ends[0], F_SETPIPE_SZ, 4096);
    TempDir dir;
    Launch launch;
    launch.program = program;
    launch.descriptor_limit = large_descriptor_limit;
    launch.prepare = [&groups](const fs::path&) { return groups.start().join(); };
    emulator();
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(launch, dir.path(), ends[1], dir.path());
    }
    close(ends[1]);
    bool changed = false;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (ssize_t n = 0; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        outcome.report.append(buffer, static_cast<size_t>(n));
        if (!changed && count_lines(outcome.report) >= 5000) {
            changed = true;
            if (!groups.apply(pid)) {
                outcome.skipped = "skip: cannot make the change";
            }
        } else if (!changed) {
            // Slowly, but not so slowly that a reading grows stale.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            outcome.timed_out = true;
        }
    }
    close(ends[0]);
    waitpid(pid, &outcome.wait_status, 0);
    // The groups go once the run has ended: a moved program's too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return outcome;
}

class EndToEndMidRun : public ::testing::TestWithParam<MidRunCase> {};

// Each charge is checked against every level, whenever its limit was set:
// where the plain loop is killed, the program ends with its report, and
// goes on past the change for most of what the loop made after it.
TEST_P(EndToEndMidRun, SeesEveryLimitAndGroupChangeInTime) {
    if (const std::string why = why_no_limited_run(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const MidRunCase& c = GetParam();
    const Outcome unguarded = run_with_change(plain_loop_path(), c.change);
    if (!unguarded.skipped.empty()) {
        GTEST_SKIP() << unguarded.skipped;
    }
    ASSERT_TRUE(WIFSIGNALED(unguarded.wait_status) && WTERMSIG(unguarded.wait_status) == SIGKILL)
        << "the change did not bind the plain loop; wait status " << unguarded.wait_status;
    const int loop_after = count_lines(unguarded.report) - 5000;

    const Outcome guarded = run_with_change(probe_path(), c.change);
    ASSERT_TRUE(guarded.skipped.empty()) << guarded.skipped;
    expect_clean_exit(guarded);
    const int mutexes = count_lines(guarded.report);
    EXPECT_EQ(guarded.report, expected_report(mutexes, "valid"));
    // The program is a page of report ahead of the change, some 400 lines,
    // which both count; the loop's kill point varies from run to run.
    EXPECT_GE(mutexes - 5000, loop_after / 2)
        << "the plain loop made " << loop_after << " more after the change";
    std::cout << c.name << ": " << mutexes - 5000 << " more after the change, the plain loop "
              << loop_after << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EndToEndMidRun,
    ::testing::Values(MidRunCase{"LowersItsOwnLimit", MidRunChange::lower_own},
                      MidRunCase{"SetsALimitOnItsOwnGroup", MidRunChange::set_own},
                      MidRunCase{"SetsALimitOnTheParent", MidRunChange::set_on_parent},
                      MidRunCase{"MovesItIntoASmallGroup", MidRunChange::move_to_small_group}),
    [](const ::testing::TestParamInfo<MidRunCase>& info) { return std::string(info.param.name); });

// --- The host's memory, and what stands at /proc/meminfo -----------------------

enum class Cover { text, fifo, endless_device };

struct HostMemoryCase {
    const char* name;
    Cover cover;
    const char* meminfo;
    bool refuses_all;  // else the count is the table's, as without a guard
};

std::ostream& operator<<(std::ostream& out, const HostMemoryCase& c) {
    return out << c.name;
}

// Shows the program something of the test's own at /proc/meminfo, in a
// mount namespace of the child's.
Launch::Prepare cover_meminfo(const HostMemoryCase& c) {
    return [c](const fs::path& scratch) -> std::string {
        if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
            return failure;
        }
        fs::path cover = scratch / "meminfo";
        if (c.cover == Cover::text) {
            std::ofstream(cover) << c.meminfo;
        } else if (c.cover == Cover::fifo) {
            if (mkfifo(cover.c_str(), 0600) != 0) {
                return "skip: " + errno_text("cannot make a FIFO");
            }
        } else {
            cover = "/dev/zero";
        }
        if (mount(cover.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
            return "skip: " + errno_text("cannot cover /proc/meminfo");
        }
        return "";
    };
}

class EndToEndHostMemory : public ::testing::TestWithParam<HostMemoryCase> {};

TEST_P(EndToEndHostMemory, CountsWhatTheHostHasLeftAndNoMore) {
    TempDir dir;
    Launch launch;
    launch.prepare = cover_meminfo(GetParam());
    const Outcome outcome = run_program(launch, dir.path());
    if (!outcome.skipped.empty()) {
        GTEST_SKIP() << outcome.skipped;
    }
    expect_clean_exit(outcome);
    // With no mutex made, a descriptor is free for the file.
    EXPECT_EQ(outcome.report,
              GetParam().refuses_all
                  ? "failed: 0\nvalid\n"
                  : expected_report(mutexes_with_standard_streams(), "invalid: 1450"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Meminfo, EndToEndHostMemory,
    ::testing::Values(HostMemoryCase{"NothingAvailable", Cover::text,
                                     "MemTotal:       16777216 kB\nMemFree:               0 kB\n"
                                     "MemAvailable:           0 kB\n",
                                     true},
                      HostMemoryCase{"Plenty", Cover::text,
                                     "MemTotal:     1073741824 kB\nMemFree:      1073741824 kB\n"
                                     "MemAvailable: 1073741824 kB\n",
                                     false},
                      // kB times 1024 would overflow: it is plenty, not nothing.
                      HostMemoryCase{"HugeFigures", Cover::text,
                                     "MemTotal: 9223372036854775807 kB\n"
                                     "MemAvailable: 9223372036854775807 kB\n",
                                     false},
                      // Neither hangs the program nor fills its memory: not
                      // known, so nothing is refused for it.
                      HostMemoryCase{"Fifo", Cover::fifo, "", false},
                      HostMemoryCase{"EndlessDevice", Cover::endless_device, "", false}),
    [](const ::testing::TestParamInfo<HostMemoryCase>& info) {
        return std::string(info.param.name);
    });

// While it runs, the program is the kernel's first choice in a host-wide
// shortage. Its report goes into a pipe of one page that is read only once
// the score has been seen, so the program is still running then.
TEST(EndToEndMemory, OffersItselfFirstToTheOutOfMemoryKiller) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    (void)fcntl(ends[0], F_SETPIPE_SZ, 4096);
    TempDir dir;
    Launch launch;
    launch.descriptor_limit = 4096;  // a report far larger than the pipe
    emulator();                      // read before the child needs it
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(launch, dir.path(), ends[1], dir.path());
    }
    close(ends[1]);
    std::string score;
    for (int tries = 0; tries < 1000 && score != "1000\n"; ++tries) {
        score = read_cgroup_file("/proc/" + std::to_string(pid) + "/oom_score_adj");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buffer[4096];
    while (read(ends[0], buffer, sizeof buffer) > 0) {
    }
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(score, "1000\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Held up, but not on memory: by a reader that takes each page of the
// report 40 ms after the last, so that a write in every few hundred waits
// for it. That is no hold, and the program makes the whole table, as the
// plain loop does.
TEST(EndToEndMemory, ASlowReaderIsNoHoldOnMemory) {
    if (const std::string why = why_no_timed_run(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto run_read_slowly = [](const char* program) {
        Outcome outcome;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return outcome;
        }
        (void)fcntl(ends[0], F_SETPIPE_SZ, 4096);
        TempDir dir;
        Launch launch;
        launch.program = program;
        launch.descriptor_limit = 8000;
        emulator();
        const pid_t pid = fork();
        if (pid == 0) {
            exec_probe(launch, dir.path(), ends[1], dir.path());
        }
        close(ends[1]);
        char buffer[4096];
        for (ssize_t n = 0; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
            outcome.report.append(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        close(ends[0]);
        waitpid(pid, &outcome.wait_status, 0);
        return outcome;
    };
    const Outcome loop = run_read_slowly(plain_loop_path());
    const Outcome probe = run_read_slowly(probe_path());
    ASSERT_TRUE(WIFEXITED(loop.wait_status) && WEXITSTATUS(loop.wait_status) == 0);
    expect_clean_exit(probe);
    EXPECT_EQ(count_lines(probe.report), count_lines(loop.report));
}

// Held up, but not on memory: at 2 ms of CPU each half second, the loop
// waits out each period's quota, inside a creation call most often. That is no hold,
// and the program makes the whole table, as the plain loop does.
TEST(EndToEndMemory, ACpuQuotaSpentIsNoHoldOnMemory) {
    if (const std::string why = why_no_timed_run(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const CpuQuotaCgroup group(2000, 500'000);
    if (!group.skipped().empty()) {
        GTEST_SKIP() << group.skipped();
    }
    const auto run_throttled = [&group](const char* program) {
        TempDir dir;
        Launch launch;
        launch.program = program;
        launch.descriptor_limit = 3000;
        launch.prepare = [&group](const fs::path&) { return join_group(group.group()); };
        return run_program(launch, dir.path());
    };
    const Outcome loop = run_throttled(plain_loop_path());
    const Outcome probe = run_throttled(probe_path());
    ASSERT_TRUE(WIFEXITED(loop.wait_status) && WEXITSTATUS(loop.wait_status) == 0);
    ASSERT_TRUE(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)
        << "wait status " << probe.wait_status;
    EXPECT_EQ(count_lines(probe.report), count_lines(loop.report));
}

}  // namespace
