// The memory guard over this process's own kernel files.

#include "cgroup_levels.h"
#include "charged_ahead_drain.h"
#include "memory_figures.h"
#include "memory_guard.h"
#include "mutex_table.h"
#include "own_image.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace {

// /proc/self/cgroup is a few lines; a longer one is read whole by the
// search for the groups, each time.
constexpr size_t membership_bytes = 4096;
// /proc/stat has a line a CPU, and more: it is read no further than this.
constexpr size_t stat_lines_bytes = size_t{1} << 20;
// /proc/self/status is under two kilobytes.
constexpr size_t status_bytes = 8192;

class ThisProcess final : public MemorySource {
public:
    ThisProcess() {
        sources_.pid = static_cast<long>(getpid());
        sources_.read_use_hierarchy = kernel_may_unshare_hierarchies();
        usual_mounts_.on_hierarchy = on_cgroup_hierarchy;
        usual_mounts_.in_first_cgroup_namespace = in_first_cgroup_namespace;
        sources_.usual_mounts = &usual_mounts_;
        CPU_ZERO(&cpus_at_start_);
        several_cpus_ = sched_getaffinity(0, sizeof cpus_at_start_, &cpus_at_start_) == 0 &&
                        CPU_COUNT(&cpus_at_start_) > 1;
        count_continues();
    }

    std::optional<MemoryFigures> figures(FigureDepth depth) override {
        find_groups();
        if (!groups_) {
            return std::nullopt;
        }
        std::optional<MemoryFigures> figures = read_memory_figures(*groups_, depth);
        if (!figures) {
            return figures;
        }
        figures->groups_found = groups_found_;
        if (depth == FigureDepth::everything) {
            read_own_figures(*figures);
        }
        return figures;
    }
    std::optional<CpuTimes> cpu_times() override {
        // The run and wait times last, so that a wait for the CPU while the
        // others are read counts in them, as in the clock read after.
        CpuTimes times;
        const std::optional<int64_t> tracer = file_field("/proc/self/status", "TracerPid:");
        if (!tracer) {
            return std::nullopt;
        }
        times.traced = *tracer != 0;
        times.writes = file_field("/proc/thread-self/io", "syscw:").value_or(-1);
        times.thread = static_cast<int64_t>(gettid());
        times.continued = continues.load(std::memory_order_relaxed);
        rusage usage{};
        if (getrusage(RUSAGE_THREAD, &usage) != 0) {
            return std::nullopt;
        }
        times.major_faults = usage.ru_majflt;
        read_stolen(times);
        // Run time, time waited ready to run, and times run; nanoseconds.
        const int64_t taking_from_us = now_us();
        char text[128];
        const SmallFile schedstat =
            read_small_file("/proc/thread-self/schedstat", text, sizeof text);
        if (schedstat.status != ReadStatus::ok) {
            return std::nullopt;
        }
        std::string_view rest = schedstat.text;
        const size_t space = rest.find(' ');
        const std::optional<int64_t> ran_ns = parse_count(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        const std::optional<int64_t> waited_ns = parse_count(rest.substr(0, rest.find(' ')));
        if (!ran_ns || !waited_ns) {
            return std::nullopt;
        }
        // schedstat's run time leaves out the slice the thread is in, which
        // on a CPU without ticks runs for a second; the thread's clock does
        // not.
        timespec ran{};
        times.ran_us = clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ran) == 0
                           ? int64_t{ran.tv_sec} * 1'000'000 + ran.tv_nsec / 1000
                           : *ran_ns / 1000;
        times.waited_us = *waited_ns / 1000;
        // Held up while they were taken, the thread has no one time for
        // them.
        const int64_t taken_us = now_us();
        times.taken_us = taken_us - taking_from_us < 1000 ? taken_us : -1;
        return times;
    }
    std::optional<int64_t> stall_microseconds() override {
        return groups_ ? group_stall_microseconds(*groups_) : std::nullopt;
    }
    std::optional<Refaults> refaulted_pages() override {
        const std::optional<int64_t> pages =
            groups_ ? group_refaulted_pages(*groups_) : std::nullopt;
        return pages ? std::optional(Refaults{*pages, groups_found_}) : std::nullopt;
    }
    int64_t now_ms() override { return now_us() / 1000; }

    void read_own_image_page_by_page() override { ::read_own_image_page_by_page(); }
    void unmap_own_image() override { ::unmap_own_image(); }
    bool forget_own_page_references() override { return ::forget_own_page_references(); }
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): indices and bytes
    bool ask_kernel_to_drain_charged_ahead(int hierarchy, int level, int64_t bytes) override {
        if (!groups_ || hierarchy < 0 || static_cast<size_t>(hierarchy) >= groups_->size()) {
            return false;
        }
        const CgroupHierarchy& group = (*groups_)[static_cast<size_t>(hierarchy)];
        // Only where every level up to the hierarchy's root is in view: a
        // counter above, with less room, would fill unseen.
        if (!group.top_is_root || group.has_unseen_ancestors ||
            (!group.unified && !in_first_pid_namespace())) {
            return false;
        }
        if (level < 0 || static_cast<size_t>(level) >= group.level_ends.size() ||
            !only_process_at_or_below(level_directory(group, static_cast<size_t>(level)),
                                      sources_.pid)) {
            return false;
        }
        return ::ask_kernel_to_drain_charged_ahead(drain_directories, bytes);
    }
    bool run_on_next_cpu() override {
        const int from = sched_getcpu();
        for (int step = 1; several_cpus_ && from >= 0 && step < CPU_SETSIZE; ++step) {
            const int cpu = (from + step) % CPU_SETSIZE;
            if (CPU_ISSET(cpu, &cpus_at_start_)) {
                return run_only_on(cpu);
            }
        }
        return false;
    }
    bool stay_on_this_cpu() override {
        const int cpu = sched_getcpu();
        return several_cpus_ && cpu >= 0 && run_only_on(cpu);
    }
    void run_on_every_cpu() override {
        (void)sched_setaffinity(0, sizeof cpus_at_start_, &cpus_at_start_);
    }
    void keep_files_open(bool keep) override { ::keep_files_open(keep); }

private:
    static int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // A stop of the whole process and its continue (a job control's ^Z
    // and fg, SIGSTOP) look like a long sleep: they are counted, so that
    // no stretch across one is weighed. The handler changes nothing else
    // about the continue.
    static void count_continues() {
        struct sigaction action {};
        action.sa_handler = [](int) { continues.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        (void)sigaction(SIGCONT, &action, nullptr);
    }
    static inline std::atomic<int64_t> continues{0};
    static_assert(std::atomic<int64_t>::is_always_lock_free, "counted in a signal handler");

    static bool run_only_on(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }

    // A field of /proc/self/status or /proc/thread-self/io, read whole.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path and a key
    static std::optional<int64_t> file_field(const char* path, const char* key) {
        char text[status_bytes];
        const SmallFile status = read_small_file(path, text, sizeof text);
        return status.status == ReadStatus::ok ? field_value(status.text, key) : std::nullopt;
    }

    // /proc/stat's "steal" of every CPU (its first line) and of the one the
    // thread is on, in clock ticks; the CPU stays -1 where either is not
    // found. Nothing is allocated: memory may be short.
    static void read_stolen(CpuTimes& times) {
        const int cpu = sched_getcpu();
        const long ticks_a_second = sysconf(_SC_CLK_TCK);
        char own_name[16];
        if (cpu < 0 || ticks_a_second <= 0 ||
            std::snprintf(own_name, sizeof own_name, "cpu%d", cpu) <= 0) {
            return;
        }
        const std::string_view own = own_name;
        LineReader lines("/proc/stat", stat_lines_bytes);
        std::optional<int64_t> all;
        std::optional<int64_t> mine;
        while (const std::optional<std::string_view> line = lines.next()) {
            std::string_view rest = *line;
            const std::string_view name = rest.substr(0, rest.find(' '));
            if (name != "cpu" && name != own) {
                continue;
            }
            // name user nice system idle iowait irq softirq steal ...
            std::optional<int64_t> steal;
            for (int field = 0; field <= 8 && !rest.empty(); ++field) {
                const size_t end = rest.find(' ');
                if (field == 8) {
                    steal = parse_count(rest.substr(0, end));
                }
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
                rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            }
            (name == "cpu" ? all : mine) = steal;
            if (all && mine) {
                times.cpu = cpu;
                times.all_stolen_us = held_product(*all, 1'000'000) / ticks_a_second;
                times.cpu_stolen_us = held_product(*mine, 1'000'000) / ticks_a_second;
                return;
            }
        }
    }

    // Whether the process is alone at and below each limited level, and
    // what of its file pages it has not touched lately. Version 1's
    // cgroup.procs leaves out the processes another pid namespace holds:
    // there it is not known to be alone; nor where the search for the
    // groups below runs out of memory. Asked only where a limit binds: a
    // hierarchy's root lists every process of the host.
    void read_own_figures(MemoryFigures& figures) const {
        for (size_t h = 0; h < figures.hierarchies.size() && h < groups_->size(); ++h) {
            const CgroupHierarchy& group = (*groups_)[h];
            std::vector<LevelFigures>& levels = figures.hierarchies[h].levels;
            const bool procs_show_all = group.unified || in_first_pid_namespace();
            for (size_t i = 0; i < levels.size() && i < group.level_ends.size(); ++i) {
                try {
                    levels[i].only_this_process =
                        procs_show_all && is_limited(levels[i]) &&
                        only_process_at_or_below(level_directory(group, i), sources_.pid);
                } catch (const std::bad_alloc&) {
                    levels[i].only_this_process = false;
                }
            }
        }
        figures.own_file_pages = own_file_pages();
    }

    // The groups are looked up again only where the process's membership
    // reads otherwise than when they were found.
    void find_groups() {
        char text[membership_bytes];
        const SmallFile membership =
            read_small_file(sources_.proc_self_cgroup, text, sizeof text, KeepOpen::may);
        const bool same =
            membership.status == ReadStatus::ok && groups_ && membership.text == found_for_;
        if (same) {
            return;
        }
        CgroupSources sources = sources_;
        if (membership.status == ReadStatus::ok) {
            sources.membership = membership.text;
        }
        if (groups_) {
            // The last groups' files are closed, and the new groups' are
            // not kept until a reading of them shows plenty.
            ::keep_files_open(false);
        }
        groups_ = find_memory_cgroups(sources);
        ++groups_found_;
        try {
            found_for_.assign(membership.status == ReadStatus::ok ? membership.text : "");
        } catch (const std::bad_alloc&) {
            groups_.reset();
        }
    }

    UsualMounts usual_mounts_;
    CgroupSources sources_;
    std::optional<std::vector<CgroupHierarchy>> groups_;
    std::string found_for_;  // the membership they were found for
    cpu_set_t cpus_at_start_;
    bool several_cpus_ = false;
    int groups_found_ = 0;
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

namespace {

// Most requests come before the next look is due, and most creations are
// not timed: they cost one load each, and take no lock.
std::atomic<int> no_look_before{0};
std::atomic<bool> creations_timed{false};
std::mutex guard_lock;

MemoryGuard& this_process_guard() {
    static ThisProcess source;
    static MemoryGuard guard(source, table_capacity(), this_kernel());
    return guard;
}

}  // namespace

bool memory_allows_mutex_at(int slot) {
    if (slot < no_look_before.load(std::memory_order_relaxed)) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(guard_lock);
    MemoryGuard& guard = this_process_guard();
    const bool allowed = guard.allows(slot);
    no_look_before.store(allowed ? guard.next_look_slot() : 0, std::memory_order_relaxed);
    creations_timed.store(guard.times_creations(), std::memory_order_relaxed);
    return allowed;
}

bool memory_gives_back_kept_slots() {
    // Asked only near the table's end or where a creation was refused: the
    // lock costs nothing that counts.
    const std::lock_guard<std::mutex> lock(guard_lock);
    return this_process_guard().close_kept_files();
}

void memory_mutex_created(int slot) {
    if (!creations_timed.load(std::memory_order_relaxed)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(guard_lock);
    this_process_guard().created(slot);
}
