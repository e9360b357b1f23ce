// The real program, run as a user would run it, in a fresh directory, with
// a small descriptor table and nothing open but the standard streams.

#include "support/memory_cgroup.h"
#include "support/mount_namespace.h"
#include "support/seccomp_refusal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int small_descriptor_limit = 32;
constexpr int exit_skipped = 77;

enum class Stdout { file, closed_pipe, full_device, closed };

// What stands at /dev/null when the program starts.
enum class DevNull { device, fifo, missing };

struct Launch {
    const char* program = HANDLE_PROBE_PATH;
    Stdout stdout_kind = Stdout::file;
    bool stdin_closed = false;
    bool stderr_closed = false;
    DevNull dev_null = DevNull::device;
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<std::string> arguments;
    int descriptor_limit = small_descriptor_limit;
    // Run in the child before the program starts, with the scratch
    // directory: "" to go on, "skip: ..." where the situation cannot be made.
    using Prepare = std::function<std::string(const fs::path& scratch)>;
    Prepare prepare;
};

struct Outcome {
    int wait_status = -1;
    bool timed_out = false;
    std::string report;
    std::string skipped;  // why the situation could not be made, if it could not
};

// The program runs through this when it is built for another processor:
// the cross-build's emulator, as CTest runs the tests themselves. Read
// once, before any child shrinks its descriptor table.
const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words = [] {
        std::ifstream file(EMULATOR_FILE);
        if (!file) {
            throw std::runtime_error("cannot read " EMULATOR_FILE);
        }
        std::vector<std::string> read;
        for (std::string word; std::getline(file, word);) {
            read.push_back(word);
        }
        return read;
    }();
    return words;
}

bool under_emulation() {
    return !emulator().empty();
}

// Replaces /dev/null, in a mount namespace of this child's own, with a FIFO
// (whose opening blocks) or with nothing at all.
std::string replace_dev_null(DevNull dev_null, const fs::path& scratch) {
    if (dev_null == DevNull::device) {
        return "";
    }
    if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
        return failure;
    }
    if (dev_null == DevNull::fifo) {
        const fs::path fifo = scratch / "fifo";
        if (mkfifo(fifo.c_str(), 0666) != 0 ||
            mount(fifo.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot put a FIFO at /dev/null: ") + std::strerror(errno);
        }
    } else if (mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("skip: cannot hide /dev: ") + std::strerror(errno);
    }
    return "";
}

[[noreturn]] void exec_probe(const Launch& launch, const fs::path& dir, int stdout_fd,
                             const fs::path& scratch) {
    // Before the streams change, so that a reason to skip can still be told.
    std::string failure = replace_dev_null(launch.dev_null, scratch);
    if (failure.empty() && launch.prepare) {
        failure = launch.prepare(scratch);
    }
    if (!failure.empty()) {
        const std::string line = failure + "\n";
        const int skip_note = open((scratch / "skipped").c_str(), O_WRONLY | O_CREAT, 0600);
        (void)!write(skip_note, line.data(), line.size());
        _exit(failure.rfind("skip:", 0) == 0 ? exit_skipped : 125);
    }
    if (chdir(dir.c_str()) != 0) {
        _exit(126);
    }
    switch (launch.stdout_kind) {
        case Stdout::closed: close(STDOUT_FILENO); break;
        default: dup2(stdout_fd, STDOUT_FILENO); break;
    }
    if (launch.stdin_closed) {
        close(STDIN_FILENO);
    }
    if (launch.stderr_closed) {
        close(STDERR_FILENO);
    }
    syscall(SYS_close_range, 3u, ~0u, 0u);
    (void)signal(SIGPIPE, SIG_DFL);
    (void)signal(SIGXFSZ, SIG_DFL);
    const rlim_t limit = static_cast<rlim_t>(launch.descriptor_limit);
    const rlimit table{limit, limit};
    setrlimit(RLIMIT_NOFILE, &table);
    const rlimit file_size{launch.file_size_limit, launch.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &file_size);

    std::vector<std::string> words = emulator();
    words.emplace_back(launch.program);
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

Outcome run_program(const Launch& launch, const fs::path& dir) {
    TempDir scratch;  // the report lives outside the probe's directory
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path report_path = scratch / "report";
    int stdout_fd = -1;
    switch (launch.stdout_kind) {
        case Stdout::file:
            stdout_fd = open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            break;
        case Stdout::closed_pipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) == 0) {
                close(ends[0]);
                stdout_fd = ends[1];
            }
            break;
        }
        case Stdout::full_device: stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC); break;
        case Stdout::closed: break;
    }

    Outcome outcome;
    emulator();  // read here: the child may have no descriptor to read it with
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(launch, dir, stdout_fd, scratch.path());
    }
    if (stdout_fd >= 0) {
        close(stdout_fd);
    }
    // A hang is a failure, not a stuck suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &outcome.wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.wait_status, 0);
            outcome.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (launch.stdout_kind == Stdout::file) {
        outcome.report = read_file(report_path);
    }
    if (WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == exit_skipped) {
        outcome.skipped = read_file(scratch / "skipped");
    }
    return outcome;
}

std::string expected_report(int mutexes, const std::string& file_line) {
    std::string report;
    for (int i = 0; i < mutexes; ++i) {
        report += std::to_string(i) + "\n";
    }
    return report + "failed: " + std::to_string(mutexes) + "\n" + file_line + "\n";
}

void expect_clean_exit(const Outcome& outcome) {
    EXPECT_FALSE(outcome.timed_out) << "the probe hung";
    ASSERT_TRUE(WIFEXITED(outcome.wait_status))
        << "ended by signal "
        << (WIFSIGNALED(outcome.wait_status) ? WTERMSIG(outcome.wait_status) : 0);
    EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0);
}

// The descriptors open in the process as it starts: the standard streams,
// and under emulation the emulator's own. Counted by a small program of the
// target's, started exactly as the probe is.
int descriptors_open_at_start(const Launch& launch) {
    TempDir dir;
    Launch counting = launch;
    counting.program = DESCRIPTOR_COUNTER_PATH;
    const Outcome outcome = run_program(counting, dir.path());
    EXPECT_TRUE(WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0)
        << "the descriptor counter failed";
    char* end = nullptr;
    const long count = std::strtol(outcome.report.c_str(), &end, 10);
    EXPECT_EQ(std::string(end), "\n") << "the descriptor counter printed " << outcome.report;
    return static_cast<int>(count);
}

// Every slot of the table that is not open at the start becomes a mutex,
// and the file probe then finds the table full. With only the standard
// streams open, that is all but three.
int mutexes_with_standard_streams() {
    static const int mutexes = [] {
        const int open_at_start = descriptors_open_at_start({});
        if (!under_emulation()) {
            EXPECT_EQ(open_at_start, 3) << "only the standard streams should be open";
        }
        return small_descriptor_limit - open_at_start;
    }();
    return mutexes;
}

TEST(EndToEnd, FillsTheTableThenReportsTheFileRefusal) {
    TempDir dir;
    const Outcome outcome = run_program({}, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 1450"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe left something behind";
}

TEST(EndToEnd, StartsAndReportsWithNoDescriptorFree) {
    if (!HANDLE_PROBE_IS_STATIC) {
        GTEST_SKIP() << "a dynamically linked program needs a descriptor to start";
    }
    if (under_emulation()) {
        GTEST_SKIP() << "the emulator needs descriptors of its own to start";
    }
    TempDir dir;
    Launch launch;
    launch.descriptor_limit = 3;
    const Outcome outcome = run_program(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, "failed: 0\ninvalid: 1450\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(EndToEnd, AClosedStandardInputBecomesOneMoreMutex) {
    TempDir dir;
    Launch launch;
    launch.stdin_closed = true;
    const Outcome outcome = run_program(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report,
              expected_report(mutexes_with_standard_streams() + 1, "invalid: 1450"));
}

TEST(EndToEnd, LeavesAnExistingFileUntouched) {
    TempDir dir;
    write_file(dir / "a.txt", "precious\n");
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &before), 0);

    const Outcome outcome = run_program({}, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 80"));
    struct stat after {};
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &after), 0);
    EXPECT_EQ(read_file(dir / "a.txt"), "precious\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(EndToEnd, ArgumentsChangeNothing) {
    TempDir dir;
    const std::string expected = expected_report(mutexes_with_standard_streams(), "invalid: 1450");
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"}, {"-n", "5"}, {"a.txt"}, {""}, {"%d%s%n"}, {"one", "two", "three", "four"}};
    for (const auto& arguments : argument_lists) {
        SCOPED_TRACE(arguments.front());
        Launch launch;
        launch.arguments = arguments;
        const Outcome outcome = run_program(launch, dir.path());
        expect_clean_exit(outcome);
        EXPECT_EQ(outcome.report, expected);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A write past the file-size limit fails, as a write to a full disk would:
// the report stops where the limit is, and the run still goes through the
// file probe to its exit status 0.
TEST(EndToEnd, AFileSizeLimitCutsTheReportButNotTheRun) {
    TempDir dir;
    const std::string whole = expected_report(mutexes_with_standard_streams(), "invalid: 1450");
    for (const rlim_t limit : {rlim_t{0}, rlim_t{16}}) {
        SCOPED_TRACE("ulimit -f in bytes: " + std::to_string(limit));
        Launch launch;
        launch.file_size_limit = limit;
        const Outcome outcome = run_program(launch, dir.path());
        expect_clean_exit(outcome);
        EXPECT_EQ(outcome.report, whole.substr(0, limit));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

std::ostream& operator<<(std::ostream& out, DevNull dev_null) {
    switch (dev_null) {
        case DevNull::device: return out << "the null device";
        case DevNull::fifo: return out << "a FIFO";
        case DevNull::missing: return out << "nothing";
    }
    return out;
}

class EndToEndDevNull : public ::testing::TestWithParam<DevNull> {};

// With stderr closed at the start, its slot must still be held by a
// placeholder, whatever /dev/null is: a mutex there would make the count
// one higher, and a start-up that opened a FIFO would never reach main.
TEST_P(EndToEndDevNull, AClosedStderrStaysOutOfTheTableWithoutTheDevice) {
    TempDir dir;
    Launch launch;
    launch.dev_null = GetParam();
    launch.stderr_closed = true;
    const Outcome outcome = run_program(launch, dir.path());
    if (!outcome.skipped.empty()) {
        GTEST_SKIP() << outcome.skipped;
    }
    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 1450"));
}

// With stdout closed too, the report goes nowhere, quietly.
TEST_P(EndToEndDevNull, AClosedStdoutNeitherHangsNorFails) {
    TempDir dir;
    Launch launch;
    launch.dev_null = GetParam();
    launch.stdout_kind = Stdout::closed;
    const Outcome outcome = run_program(launch, dir.path());
    if (!outcome.skipped.empty()) {
        GTEST_SKIP() << outcome.skipped;
    }
    expect_clean_exit(outcome);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndToEndDevNull,
                         ::testing::Values(DevNull::device, DevNull::fifo, DevNull::missing),
                         [](const ::testing::TestParamInfo<DevNull>& info) {
                             switch (info.param) {
                                 case DevNull::device: return std::string("Device");
                                 case DevNull::fifo: return std::string("Fifo");
                                 default: return std::string("Missing");
                             }
                         });

std::ostream& operator<<(std::ostream& out, Stdout kind) {
    switch (kind) {
        case Stdout::file: return out << "a file";
        case Stdout::closed_pipe: return out << "a closed pipe";
        case Stdout::full_device: return out << "a full device";
        case Stdout::closed: return out << "closed";
    }
    return out;
}

class EndToEndUnwritableStdout : public ::testing::TestWithParam<Stdout> {};

TEST_P(EndToEndUnwritableStdout, StillRunsToTheEndWithStatusZero) {
    TempDir dir;
    Launch launch;
    launch.stdout_kind = GetParam();
    // Enough report to fill the output buffer many times over.
    launch.descriptor_limit = 4096;
    const Outcome outcome = run_program(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndToEndUnwritableStdout,
                         ::testing::Values(Stdout::closed_pipe, Stdout::full_device,
                                           Stdout::closed),
                         [](const ::testing::TestParamInfo<Stdout>& info) {
                             switch (info.param) {
                                 case Stdout::closed_pipe: return std::string("ClosedPipe");
                                 case Stdout::full_device: return std::string("FullDevice");
                                 default: return std::string("Closed");
                             }
                         });

// --- Memory -------------------------------------------------------------------

constexpr int large_descriptor_limit = 20000;

bool may_raise_descriptor_limit(rlim_t to) {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_max >= to || geteuid() == 0);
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

struct MemoryLimitCase {
    const char* name;
    int64_t limit_bytes;
    bool on_parent;        // the limit is set on a parent group alone
    bool kills_unguarded;  // a loop with no guard dies of it
};

std::ostream& operator<<(std::ostream& out, const MemoryLimitCase& c) {
    return out << c.name;
}

class EndToEndMemoryLimit : public ::testing::TestWithParam<MemoryLimitCase> {};

// Under a memory cgroup limit that the table outgrows, the program ends with
// its report and status 0, where a plain loop is killed; only the program
// is in the limited group, each run in a fresh one.
TEST_P(EndToEndMemoryLimit, EndsWithTheReportWhereAPlainLoopIsKilled) {
    const MemoryLimitCase& c = GetParam();
    if (under_emulation()) {
        GTEST_SKIP() << "the emulator's own memory counts against the group";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory counts against the group";
#endif
    if (!may_raise_descriptor_limit(large_descriptor_limit)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << large_descriptor_limit;
    }
    const auto run_limited = [&c](const char* program) {
        MemoryCgroup group(c.limit_bytes, c.on_parent);
        Launch launch;
        launch.program = program;
        launch.descriptor_limit = large_descriptor_limit;
        launch.prepare = [&group](const fs::path&) {
            return group.skipped().empty() ? group.join() : group.skipped();
        };
        TempDir dir;
        Outcome outcome = run_program(launch, dir.path());
        outcome.skipped += group.skipped();
        return outcome;
    };

    const Outcome unguarded = run_limited(PLAIN_LOOP_PATH);
    if (!unguarded.skipped.empty()) {
        GTEST_SKIP() << unguarded.skipped;
    }
    const int killed_after = count_lines(unguarded.report);
    if (c.kills_unguarded) {
        ASSERT_TRUE(WIFSIGNALED(unguarded.wait_status) &&
                    WTERMSIG(unguarded.wait_status) == SIGKILL)
            << "the plain loop was not killed by the limit; wait status " << unguarded.wait_status;
    }

    const Outcome guarded = run_limited(HANDLE_PROBE_PATH);
    expect_clean_exit(guarded);
    const int mutexes = count_lines(guarded.report);
    if (c.kills_unguarded) {
        // With memory kept for the rest of the run, a file can be made.
        EXPECT_EQ(guarded.report, expected_report(mutexes, "valid"));
        // The kill point varies from run to run: a loose bound.
        EXPECT_GE(mutexes, killed_after * 8 / 10)
            << "the plain loop was killed after " << killed_after << " mutexes";
        std::cout << "limit " << c.limit_bytes << ": " << mutexes << " mutexes, the plain loop "
                  << "killed after " << killed_after << " (" << 100 * mutexes / killed_after
                  << " %)\n";
    } else {
        Launch counting;
        counting.descriptor_limit = large_descriptor_limit;
        const int open_at_start = descriptors_open_at_start(counting);
        EXPECT_EQ(guarded.report,
                  expected_report(large_descriptor_limit - open_at_start, "invalid: 1450"));
    }
}

// 20,000 mutexes take about 9.6 MB: 6 MiB kills a plain loop every time,
// 8 MiB only most times.
INSTANTIATE_TEST_SUITE_P(Limits, EndToEndMemoryLimit,
                         ::testing::Values(MemoryLimitCase{"FourMiB", 4 << 20, false, true},
                                           MemoryLimitCase{"SixMiB", 6 << 20, false, true},
                                           MemoryLimitCase{"SixMiBOnTheParent", 6 << 20, true,
                                                           true},
                                           MemoryLimitCase{"SixtyFourMiB", 64 << 20, false, false}),
                         [](const ::testing::TestParamInfo<MemoryLimitCase>& info) {
                             return std::string(info.param.name);
                         });

// Shows the program a /proc/meminfo of the test's own, in a mount namespace
// of the child's.
Launch::Prepare fake_meminfo(const std::string& text) {
    return [text](const fs::path& scratch) -> std::string {
        if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
            return failure;
        }
        const fs::path fake = scratch / "meminfo";
        std::ofstream(fake) << text;
        if (mount(fake.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot cover /proc/meminfo: ") + std::strerror(errno);
        }
        return "";
    };
}

struct HostMemoryCase {
    const char* name;
    const char* meminfo;
    bool refuses_all;  // else the count is the table's, as without a guard
};

std::ostream& operator<<(std::ostream& out, const HostMemoryCase& c) {
    return out << c.name;
}

class EndToEndHostMemory : public ::testing::TestWithParam<HostMemoryCase> {};

TEST_P(EndToEndHostMemory, CountsWhatTheHostHasLeft) {
    TempDir dir;
    Launch launch;
    launch.prepare = fake_meminfo(GetParam().meminfo);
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
    ::testing::Values(HostMemoryCase{"NothingAvailable",
                                     "MemTotal:       16777216 kB\nMemFree:               0 kB\n"
                                     "MemAvailable:           0 kB\n",
                                     true},
                      HostMemoryCase{"Plenty",
                                     "MemTotal:     1073741824 kB\nMemFree:      1073741824 kB\n"
                                     "MemAvailable: 1073741824 kB\n",
                                     false}),
    [](const ::testing::TestParamInfo<HostMemoryCase>& info) {
        return std::string(info.param.name);
    });

// While it runs, the program is the kernel's first choice in a host-wide
// shortage. Its report goes into a pipe of one page that is read only once
// the score has been seen, so the program is still running then.
TEST(EndToEnd, OffersItselfFirstToTheOutOfMemoryKiller) {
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
        std::ifstream in("/proc/" + std::to_string(pid) + "/oom_score_adj");
        std::getline(in, score);
        score += "\n";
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

// --- Closed streams in a sandbox ------------------------------------------------

struct SandboxCase {
    const char* name;
    std::vector<long> refused;  // with ENFILE, as with the system's file table full
};

std::ostream& operator<<(std::ostream& out, const SandboxCase& c) {
    return out << c.name;
}

class EndToEndClosedStderrInASandbox : public ::testing::TestWithParam<SandboxCase> {};

// With stderr closed and its placeholder's first choice refused, the slot is
// still held: a mutex there would make the count one higher.
TEST_P(EndToEndClosedStderrInASandbox, KeepsTheSlotOutOfTheCount) {
    if (under_emulation()) {
        GTEST_SKIP() << "a seccomp filter would apply to the emulator itself";
    }
    if (!HANDLE_PROBE_IS_STATIC) {
        GTEST_SKIP() << "a dynamically linked program opens its libraries with the calls refused";
    }
    const std::vector<long> refused = GetParam().refused;
    TempDir dir;
    Launch launch;
    launch.stderr_closed = true;
    launch.prepare = [refused](const fs::path&) { return refuse_system_calls(refused, ENFILE); };
    const Outcome outcome = run_program(launch, dir.path());
    if (!outcome.skipped.empty()) {
        GTEST_SKIP() << outcome.skipped;
    }
    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 1450"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

std::vector<long> paths_and_epoll() {
    std::vector<long> calls = path_opening_calls();
    const std::vector<long> epoll = epoll_creating_calls();
    calls.insert(calls.end(), epoll.begin(), epoll.end());
    return calls;
}

// Every placeholder refused: the first mutex in the slot stays there.
std::vector<long> paths_epoll_and_timerfd() {
    std::vector<long> calls = paths_and_epoll();
    const std::vector<long> timerfd = timerfd_creating_calls();
    calls.insert(calls.end(), timerfd.begin(), timerfd.end());
    return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EndToEndClosedStderrInASandbox,
    ::testing::Values(SandboxCase{"NoPathOpens", path_opening_calls()},
                      SandboxCase{"NoPathOpensNorEpoll", paths_and_epoll()},
                      SandboxCase{"NoPathOpensNorEpollNorTimerfd", paths_epoll_and_timerfd()}),
    [](const ::testing::TestParamInfo<SandboxCase>& info) { return std::string(info.param.name); });

}  // namespace
