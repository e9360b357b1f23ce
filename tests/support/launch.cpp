#include "support/launch.h"

#include "support/mount_namespace.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

const char* probe_path() {
    return HANDLE_PROBE_PATH;
}

const char* plain_loop_path() {
    return PLAIN_LOOP_PATH;
}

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
namespace {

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

}  // namespace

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
    words.emplace_back(launch.program != nullptr ? launch.program : probe_path());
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
    // The child's end closes once its situation is set up, just before the
    // exec: the program's time counts from there, since making 20,000
    // mounts alone can take half a minute on a loaded machine.
    int set_up[2] = {-1, -1};
    const bool watch_set_up = pipe2(set_up, O_CLOEXEC) == 0;
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(launch, dir, stdout_fd, scratch.path());
    }
    if (stdout_fd >= 0) {
        close(stdout_fd);
    }
    if (watch_set_up) {
        close(set_up[1]);
    }
    // A hang is a failure, not a stuck suite: in the set-up as in the run.
    using std::chrono::steady_clock;
    bool running = !watch_set_up;
    auto deadline = steady_clock::now() + std::chrono::seconds(running ? 30 : 300);
    while (waitpid(pid, &outcome.wait_status, WNOHANG) == 0) {
        pollfd end{set_up[0], POLLIN, 0};
        if (!running && poll(&end, 1, 0) > 0) {
            running = true;
            deadline = steady_clock::now() + std::chrono::seconds(30);
        }
        if (steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.wait_status, 0);
            outcome.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (watch_set_up) {
        close(set_up[0]);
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

std::ostream& operator<<(std::ostream& out, DevNull dev_null) {
    switch (dev_null) {
        case DevNull::device: return out << "the null device";
        case DevNull::fifo: return out << "a FIFO";
        case DevNull::missing: return out << "nothing";
    }
    return out;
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
