// The real program, run as a user would run it, in a fresh directory, with
// a small descriptor table and nothing open but the standard streams.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int small_descriptor_limit = 32;

enum class Stdout { file, closed_pipe, full_device, closed };

struct Launch {
    Stdout stdout_kind = Stdout::file;
    bool stdin_closed = false;
    std::vector<std::string> arguments;
    int descriptor_limit = small_descriptor_limit;
};

struct Outcome {
    int wait_status = -1;
    bool timed_out = false;
    std::string report;
};

[[noreturn]] void exec_probe(const Launch& launch, const fs::path& dir, int stdout_fd) {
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
    syscall(SYS_close_range, 3u, ~0u, 0u);
    (void)signal(SIGPIPE, SIG_DFL);
    const rlim_t limit = static_cast<rlim_t>(launch.descriptor_limit);
    const rlimit table{limit, limit};
    setrlimit(RLIMIT_NOFILE, &table);

    std::vector<char*> argv{const_cast<char*>(HANDLE_PROBE_PATH)};
    for (const std::string& argument : launch.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(HANDLE_PROBE_PATH, argv.data());
    _exit(127);
}

Outcome run_probe(const Launch& launch, const fs::path& dir) {
    TempDir scratch;  // the report lives outside the probe's directory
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
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(launch, dir, stdout_fd);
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

// With 0, 1 and 2 open, every other slot of the table becomes a mutex, and
// the file probe then finds the table full.
const int mutexes_with_standard_streams = small_descriptor_limit - 3;

TEST(EndToEnd, FillsTheTableThenReportsTheFileRefusal) {
    TempDir dir;
    const Outcome outcome = run_probe({}, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams, "invalid: 1450"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe left something behind";
}

TEST(EndToEnd, StartsAndReportsWithNoDescriptorFree) {
    if (!HANDLE_PROBE_IS_STATIC) {
        GTEST_SKIP() << "a dynamically linked program needs a descriptor to start";
    }
    TempDir dir;
    Launch launch;
    launch.descriptor_limit = 3;
    const Outcome outcome = run_probe(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, "failed: 0\ninvalid: 1450\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(EndToEnd, AClosedStandardInputBecomesOneMoreMutex) {
    TempDir dir;
    Launch launch;
    launch.stdin_closed = true;
    const Outcome outcome = run_probe(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams + 1, "invalid: 1450"));
}

TEST(EndToEnd, LeavesAnExistingFileUntouched) {
    TempDir dir;
    write_file(dir / "a.txt", "precious\n");
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &before), 0);

    const Outcome outcome = run_probe({}, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams, "invalid: 80"));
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
    const std::string expected = expected_report(mutexes_with_standard_streams, "invalid: 1450");
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"}, {"-n", "5"}, {"a.txt"}, {""}, {"%d%s%n"}, {"one", "two", "three", "four"}};
    for (const auto& arguments : argument_lists) {
        SCOPED_TRACE(arguments.front());
        Launch launch;
        launch.arguments = arguments;
        const Outcome outcome = run_probe(launch, dir.path());
        expect_clean_exit(outcome);
        EXPECT_EQ(outcome.report, expected);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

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
    const Outcome outcome = run_probe(launch, dir.path());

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

}  // namespace
