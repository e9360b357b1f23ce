// Runs a program and its baseline alternately under the same descriptor
// limit and the same kind of stdout, timing each whole process with
// clock_gettime, taking its CPU time from wait4, and reading its own peak
// resident size (VmHWM) from /proc as it exits. wait4's ru_maxrss would not
// do for the last: it also counts the runner's copy that the child was
// forked from, which hides anything smaller.
//
//   pair_runner --nofile N --stdout file|pipe|null --pairs K --dir DIR
//               -- PROGRAM ARGS... -- BASELINE ARGS...
//
// Prints one line: the stdout kind, the median wall time of each, the median
// ratio program/baseline of wall time with its range and of CPU time, and
// the largest peak RSS of each.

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
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sample {
    double seconds;
    double cpu_seconds;
    long peak_rss_kib;
};

struct Options {
    rlim_t nofile = 1024;
    std::string stdout_kind = "file";
    int pairs = 5;
    std::string dir = ".";
    std::vector<char*> program;
    std::vector<char*> baseline;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: pair_runner --nofile N --stdout file|pipe|null --pairs K --dir DIR"
                 " -- PROGRAM... -- BASELINE...\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) {
            usage();
        }
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--nofile") {
            options.nofile = std::strtoull(value, nullptr, 10);
        } else if (flag == "--stdout") {
            options.stdout_kind = value;
        } else if (flag == "--pairs") {
            options.pairs = std::atoi(value);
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

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Lets the traced child run to its end, stopping it only as it exits to read
// its peak RSS; stops for exec and signals are passed straight through.
int follow_to_exit(pid_t pid, long* peak, rusage* usage) {
    int status = 0;
    while (wait4(pid, &status, 0, usage) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            *peak = peak_rss_kib(pid);
        } else if (WSTOPSIG(status) == SIGTRAP) {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    return status;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Sample run_once(const Options& options, const std::vector<char*>& command) {
    int out = -1;
    int drain = -1;
    if (options.stdout_kind == "file") {
        out = open((options.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    long peak = -1;
    rusage usage{};
    const int status = follow_to_exit(pid, &peak, &usage);
    const double seconds = now() - start;
    drainer.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with wait status %d\n", command[0], status);
        std::exit(1);
    }
    return {seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), peak};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::vector<double> program_times, baseline_times, ratios, cpu_ratios;
    long program_rss = 0, baseline_rss = 0;
    for (int pair = 0; pair < options.pairs; ++pair) {
        // Alternate which goes first, so neither always runs on a warmer machine.
        Sample program{}, baseline{};
        if (pair % 2 == 0) {
            program = run_once(options, options.program);
            baseline = run_once(options, options.baseline);
        } else {
            baseline = run_once(options, options.baseline);
            program = run_once(options, options.program);
        }
        program_times.push_back(program.seconds);
        baseline_times.push_back(baseline.seconds);
        ratios.push_back(program.seconds / baseline.seconds);
        cpu_ratios.push_back(program.cpu_seconds / baseline.cpu_seconds);
        program_rss = std::max(program_rss, program.peak_rss_kib);
        baseline_rss = std::max(baseline_rss, baseline.peak_rss_kib);
    }
    std::printf("%-6s %10.2f %10.2f %8.3f  %.3f-%.3f %8.3f %10ld %10ld\n",
                options.stdout_kind.c_str(), median(program_times) * 1e3,
                median(baseline_times) * 1e3, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(cpu_ratios), program_rss,
                baseline_rss);
    return 0;
}
