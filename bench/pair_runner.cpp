// Runs a program and its baseline alternately under the same descriptor
// limit and the same kind of stdout, timing each whole process with
// clock_gettime, taking its CPU time from wait4, and reading its own peak
// resident size (VmHWM) from /proc as it exits. wait4's ru_maxrss would not
// do for the last: it also counts the runner's copy that the child was
// forked from, which hides anything smaller. At the same exit stop, with
// every object the child made still held, it reads the kernel's slab
// memory in use against the reading just before the child began: the sum
// over /proc/slabinfo of objects in use times their size where that file is
// readable (root), else the Slab line of /proc/meminfo, which counts whole
// pages. Both are system-wide, so noisy: hence the median. The time these
// readings take is not counted in the run's wall time.
//
//   pair_runner --nofile N --stdout file|pipe|null --pairs K --dir DIR [--csv]
//               -- PROGRAM ARGS... -- BASELINE ARGS...
//
// Prints one line: the stdout kind, the median wall time of each, the median
// ratio program/baseline of wall time with its range and of CPU time, and
// the largest peak RSS of each. With --csv, one comma-separated line of
// medians instead (csv_header below names the columns).

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sample {
    double seconds;
    double cpu_seconds;
    long peak_rss_kib;
    long slab_growth_kib;  // slab total at the exit stop less that before the start
};

constexpr const char* csv_header =
    "nofile,stdout,pairs,program_wall_s,baseline_wall_s,wall_ratio,wall_ratio_min,"
    "wall_ratio_max,program_cpu_s,baseline_cpu_s,cpu_ratio,program_rss_kib,baseline_rss_kib,"
    "program_slab_growth_kib,baseline_slab_growth_kib";

struct Options {
    rlim_t nofile = 1024;
    std::string stdout_kind = "file";
    int pairs = 5;
    std::string dir = ".";
    bool csv = false;
    std::vector<char*> program;
    std::vector<char*> baseline;
};

[[noreturn]] void usage() {
    (void)std::fprintf(stderr,
                       "usage: pair_runner --nofile N --stdout file|pipe|null --pairs K --dir DIR"
                       " [--csv] -- PROGRAM... -- BASELINE...\n"
                       "       pair_runner --csv-header\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--") != 0) {
        const std::string flag = argv[i++];
        if (flag == "--csv") {
            options.csv = true;
            continue;
        }
        if (i >= argc) {
            usage();
        }
        const char* value = argv[i++];
        if (flag == "--nofile") {
            options.nofile = std::strtoull(value, nullptr, 10);
        } else if (flag == "--stdout") {
            options.stdout_kind = value;
        } else if (flag == "--pairs") {
            options.pairs = static_cast<int>(std::strtol(value, nullptr, 10));
        } else if (flag == "--dir") {
            options.dir = value;
        } else {
            usage();
        }
    }
    std::vector<char*>* target = &options.program;
    for (++i; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && target == &options.program) {
            target = &options.baseline;
        } else {
            target->push_back(argv[i]);
        }
    }
    if (options.program.empty() || options.baseline.empty() || options.pairs < 1 ||
        (options.stdout_kind != "file" && options.stdout_kind != "pipe" &&
         options.stdout_kind != "null")) {
        usage();
    }
    options.program.push_back(nullptr);
    options.baseline.push_back(nullptr);
    return options;
}

// The value in kB of the line starting with `key` in a /proc file.
long kib_after(std::istream& file, const std::string& key) {
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    return kib_after(status, "VmHWM:");
}

long slab_kib() {
    std::ifstream slabinfo("/proc/slabinfo");
    std::string line;
    if (!std::getline(slabinfo, line)) {
        std::ifstream meminfo("/proc/meminfo");
        return kib_after(meminfo, "Slab:");
    }
    unsigned long long bytes = 0;
    while (std::getline(slabinfo, line)) {
        // name, objects in use, objects, object size, ...
        std::istringstream fields(line);
        std::string name;
        unsigned long long active = 0;
        unsigned long long total = 0;
        unsigned long long size = 0;
        if (line[0] != '#' && fields >> name >> active >> total >> size) {
            bytes += active * size;
        }
    }
    return static_cast<long>(bytes / 1024);
}

struct ExitReadings {
    long peak_rss_kib = -1;
    long slab_kib = -1;
    double seconds_taken = 0;  // by the readings, while the child waited
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Lets the traced child run to its end, stopping it only as it exits to read
// its peak RSS; stops for exec and signals are passed straight through.
int follow_to_exit(pid_t pid, ExitReadings* readings, rusage* usage) {
    int status = 0;
    while (wait4(pid, &status, 0, usage) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            const double reading_start = now();
            readings->peak_rss_kib = peak_rss_kib(pid);
            readings->slab_kib = slab_kib();
            readings->seconds_taken = now() - reading_start;
        } else if (WSTOPSIG(status) == SIGTRAP) {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    return status;
}

Sample run_once(const Options& options, const std::vector<char*>& command) {
    int out = -1;
    int drain = -1;
    if (options.stdout_kind == "file") {
        out =
            open((options.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else if (options.stdout_kind == "null") {
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            drain = ends[0];
            out = ends[1];
        }
    }
    if (out < 0) {
        std::perror("stdout");
        std::exit(1);
    }

    const long slab_before = slab_kib();
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(options.dir.c_str()) != 0) {
            _exit(126);
        }
        dup2(out, STDOUT_FILENO);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        const rlimit limit{options.nofile, options.nofile};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(125);
        }
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(command[0], command.data());
        _exit(127);
    }
    close(out);
    // The pipe reaches end of file only after the exit stop, so it is read
    // on a thread of its own while this one follows the child.
    std::thread drainer([drain] {
        if (drain < 0) {
            return;
        }
        char buffer[65536];
        while (read(drain, buffer, sizeof buffer) > 0) {
        }
        close(drain);
    });
    ExitReadings readings;
    rusage usage{};
    const int status = follow_to_exit(pid, &readings, &usage);
    const double seconds = now() - start - readings.seconds_taken;
    drainer.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "%s ended with wait status %d\n", command[0], status);
        std::exit(1);
    }
    return {seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), readings.peak_rss_kib,
            readings.slab_kib - slab_before};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// One program's samples over all pairs.
struct Series {
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;
    std::vector<double> slab_growth_kib;
    long peak_rss_kib = 0;
};

void add(Series& series, const Sample& sample) {
    series.seconds.push_back(sample.seconds);
    series.cpu_seconds.push_back(sample.cpu_seconds);
    series.slab_growth_kib.push_back(static_cast<double>(sample.slab_growth_kib));
    series.peak_rss_kib = std::max(series.peak_rss_kib, sample.peak_rss_kib);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--csv-header") == 0) {
        std::printf("%s\n", csv_header);
        return 0;
    }
    const Options options = parse(argc, argv);
    Series program;
    Series baseline;
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
    for (int pair = 0; pair < options.pairs; ++pair) {
        // Alternate which goes first, so neither always runs on a warmer machine.
        Sample program_sample{};
        Sample baseline_sample{};
        if (pair % 2 == 0) {
            program_sample = run_once(options, options.program);
            baseline_sample = run_once(options, options.baseline);
        } else {
            baseline_sample = run_once(options, options.baseline);
            program_sample = run_once(options, options.program);
        }
        add(program, program_sample);
        add(baseline, baseline_sample);
        ratios.push_back(program_sample.seconds / baseline_sample.seconds);
        cpu_ratios.push_back(program_sample.cpu_seconds / baseline_sample.cpu_seconds);
    }
    const double lowest_ratio = *std::min_element(ratios.begin(), ratios.end());
    const double highest_ratio = *std::max_element(ratios.begin(), ratios.end());
    if (options.csv) {
        std::printf("%llu,%s,%d,%.6f,%.6f,%.4f,%.4f,%.4f,%.6f,%.6f,%.4f,%ld,%ld,%.0f,%.0f\n",
                    static_cast<unsigned long long>(options.nofile), options.stdout_kind.c_str(),
                    options.pairs, median(program.seconds), median(baseline.seconds),
                    median(ratios), lowest_ratio, highest_ratio, median(program.cpu_seconds),
                    median(baseline.cpu_seconds), median(cpu_ratios), program.peak_rss_kib,
                    baseline.peak_rss_kib, median(program.slab_growth_kib),
                    median(baseline.slab_growth_kib));
        return 0;
    }
    std::printf("%-6s %10.2f %10.2f %8.3f  %.3f-%.3f %8.3f %10ld %10ld\n",
                options.stdout_kind.c_str(), median(program.seconds) * 1e3,
                median(baseline.seconds) * 1e3, median(ratios), lowest_ratio, highest_ratio,
                median(cpu_ratios), program.peak_rss_kib, baseline.peak_rss_kib);
    return 0;
}
