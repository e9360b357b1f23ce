// The real program, run as a user would run it, in a fresh directory, with
// a small descriptor table and nothing open but the standard streams.

#include "support/launch.h"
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

// The loop takes every descriptor the table has left, so the file creation after it finds none and
// reports 1450. The directory is checked too, because that creation may leave an empty a.txt,
// which run_probe has to remove after giving one mutex's slot back.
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
    // Descriptors 0, 1 and 2 fill a table of three, so the first mutex is already refused: no
    // number is printed and the count stays 0.
    launch.descriptor_limit = 3;
    const Outcome outcome = run_program(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, "failed: 0\ninvalid: 1450\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only stdout and stderr are held when closed at the start. Slot 0 stays free, so a mutex takes it
// and the count is one higher than with all three streams open.
TEST(EndToEnd, AClosedStandardInputBecomesOneMoreMutex) {
    TempDir dir;
    Launch launch;
    launch.stdin_closed = true;
    const Outcome outcome = run_program(launch, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report,
              expected_report(mutexes_with_standard_streams() + 1, "invalid: 1450"));
}

// An existing name has to win over a full table: CREATE_NEW reports 80 (ERROR_FILE_EXISTS)
// although no descriptor is free. The name was not absent beforehand, so run_probe skips its
// clean-up and must leave the file as it was.
TEST(EndToEnd, LeavesAnExistingFileUntouched) {
    TempDir dir;
    write_file(dir / "a.txt", "precious\n");
    // A modification time of 1,000,000,000 seconds lies in 2001, so a write during the run shows
    // even if it falls in the same second as the set-up.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);
    struct stat before {};
    // Read only after utimensat, since that call itself moves the change time to the present.
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &before), 0);

    const Outcome outcome = run_program({}, dir.path());

    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 80"));
    struct stat after {};
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &after), 0);
    EXPECT_EQ(read_file(dir / "a.txt"), "precious\n");
    // The inode and the change time can give away a file replaced by an equal copy; utimensat
    // cannot set the change time back.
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
    // The runs share one directory, so each also relies on the one before having left no a.txt:
    // otherwise it would report 80 instead of 1450.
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
    // The lines for 0 to 7 take two bytes each, so a limit of 16 cuts the report right after the
    // 7, and a limit of 0 leaves it empty. The cut falls at a byte, not at a line, hence the plain
    // prefix below.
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
    // Comes before the checks: when the set-up could not be made, there is no run of the program
    // to judge.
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
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores. A further kind needs its own case here, as the default
                             // would name it Missing a second time.
                             switch (info.param) {
                                 case DevNull::device: return std::string("Device");
                                 case DevNull::fifo: return std::string("Fifo");
                                 default: return std::string("Missing");
                             }
                         });

class EndToEndUnwritableStdout : public ::testing::TestWithParam<Stdout> {};

// run_probe ignores what printf returns and always returns 0, so only a signal, such as SIGPIPE
// from the closed pipe, or a hang could spoil the exit. With three streams open, a limit of 4096
// gives 4,093 count lines, about 19 KB, so writes already fail inside the loop and not just at
// exit.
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

// --- Closed streams in a sandbox ------------------------------------------------

struct SandboxCase {
    const char* name;
    std::vector<long> refused;  // with ENFILE, as with the system's file table full
};

// GoogleTest prints a parameter with this operator; without it, it would show the struct's raw
// bytes.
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
    // The filter goes on in the child, before the program starts, and lasts across exec, so it
    // binds the program and not the test process. The list is captured by value, so the callback
    // owns its copy.
    launch.prepare = [refused](const fs::path&) { return refuse_system_calls(refused, ENFILE); };
    const Outcome outcome = run_program(launch, dir.path());
    if (!outcome.skipped.empty()) {
        GTEST_SKIP() << outcome.skipped;
    }
    expect_clean_exit(outcome);
    // The count is the same for all the cases, even the one where every placeholder is refused and
    // a mutex ends up in the slot.
    EXPECT_EQ(outcome.report, expected_report(mutexes_with_standard_streams(), "invalid: 1450"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each list contains the one before it, so each case takes one more kind of placeholder away from
// the program.
std::vector<long> paths_and_epoll() {
    std::vector<long> calls = path_opening_calls();
    // Kept in a variable because both iterators given to insert must come from the same vector.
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
