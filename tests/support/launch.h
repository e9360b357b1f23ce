#pragma once

// Starting the real program as a user would: in a fresh directory, with a
// small descriptor table, nothing open but the standard streams, and under
// the cross-build's emulator where there is one. For the end-to-end tests,
// which define the programs' paths.

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

constexpr int small_descriptor_limit = 32;
constexpr int exit_skipped = 77;

enum class Stdout { file, closed_pipe, full_device, closed };

// What stands at /dev/null when the program starts.
enum class DevNull { device, fifo, missing };

std::ostream& operator<<(std::ostream& out, Stdout kind);
std::ostream& operator<<(std::ostream& out, DevNull dev_null);

struct Launch {
    const char* program = nullptr;  // the probe, where none is given
    Stdout stdout_kind = Stdout::file;
    bool stdin_closed = false;
    bool stderr_closed = false;
    DevNull dev_null = DevNull::device;
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<std::string> arguments;
    int descriptor_limit = small_descriptor_limit;
    // Run in the child before the program starts, with the scratch
    // directory: "" to go on, "skip: ..." where the situation cannot be made.
    using Prepare = std::function<std::string(const std::filesystem::path& scratch)>;
    Prepare prepare;
};

struct Outcome {
    int wait_status = -1;
    bool timed_out = false;
    std::string report;
    std::string skipped;  // why the situation could not be made, if it could not
};

const char* probe_path();
const char* plain_loop_path();

// The emulator the program runs through, a word an element; empty natively.
const std::vector<std::string>& emulator();
bool under_emulation();

// In a forked child: sets the situation up and executes the program, with
// `stdout_fd` as its standard output.
[[noreturn]] void exec_probe(const Launch& launch, const std::filesystem::path& dir, int stdout_fd,
                             const std::filesystem::path& scratch);

// Runs the program to its end, or for 30 seconds at most once its
// situation is set up (and the set-up for 300 seconds at most).
Outcome run_program(const Launch& launch, const std::filesystem::path& dir);

std::string expected_report(int mutexes, const std::string& file_line);
void expect_clean_exit(const Outcome& outcome);

// The descriptors open in the process as it starts, counted by a small
// program of the target's started exactly as the probe is.
int descriptors_open_at_start(const Launch& launch);

// Every slot of the table that is not open at the start becomes a mutex.
int mutexes_with_standard_streams();
