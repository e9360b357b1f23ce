#include "process_setup.h"

#include "kernel_files.h"
#include "standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace {

// Slots of closed streams that no placeholder holds: bit 1 for stdout,
// bit 2 for stderr.
std::atomic<unsigned> unheld_stream_slots{0};

// A descriptor that exists and cannot be written, made without a device, so
// that nothing can block or be missing (a FIFO put in place of /dev/null, a
// chroot without /dev). First an O_PATH descriptor of /, on which every
// write fails with EBADF; where no path may be opened, an epoll instance,
// and where a sandbox refuses that too, a timerfd: neither has a write, so
// every write fails with EINVAL. Not an eventfd, which takes any write of
// 8 bytes or more as a count.
int new_placeholder() {
    int fd = open("/", O_PATH | O_DIRECTORY);
    if (fd < 0) {
        fd = epoll_create1(0);
    }
    if (fd < 0) {
        fd = timerfd_create(CLOCK_MONOTONIC, 0);
    }
    return fd;
}

// Puts a placeholder in `stream`'s slot if it is closed. `held` is a
// placeholder already made for the other stream: a copy of it needs no new
// open file, so it can be had even when the system's file table is full.
// Returns the stream's placeholder, if it has one now.
std::optional<int> hold_if_closed(int stream, std::optional<int> held) {
    if (fcntl(stream, F_GETFD) != -1) {
        return std::nullopt;
    }
    const int placeholder = held ? dup(*held) : new_placeholder();
    if (placeholder >= 0 && placeholder != stream) {
        (void)dup2(placeholder, stream);
        close(placeholder);
    }
    if (fcntl(stream, F_GETFD) == -1) {
        unheld_stream_slots.fetch_or(1u << stream);
        return std::nullopt;
    }
    return stream;
}

// Any process may raise its own score. In a host-wide shortage the kernel
// then ends this process, which holds its memory through descriptors that
// its resident size does not show, before a bystander. Where no descriptor
// is free, or /proc is missing, it stays as it was.
void volunteer_for_the_oom_killer() {
    // A FIFO bound over the file must not hold the start up.
    ReadStatus status = ReadStatus::failed;
    const int fd = open_regular_file("/proc/self/oom_score_adj", O_WRONLY, status);
    if (fd < 0) {
        return;
    }
    (void)!write(fd, "1000", 4);
    close(fd);
}

}  // namespace

void hold_closed_standard_streams() {
    // Standard input is left as it is: nothing reads it.
    const std::optional<int> stdout_placeholder = hold_if_closed(STDOUT_FILENO, std::nullopt);
    (void)hold_if_closed(STDERR_FILENO, stdout_placeholder);
}

bool claim_unheld_stream_slot(int fd) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) {
        return false;
    }
    const unsigned bit = 1u << fd;
    return (unheld_stream_slots.fetch_and(~bit) & bit) != 0;
}

void prepare_process() {
    // On Windows a write that cannot be done just fails. Here two kinds of
    // write raise a signal that would end the process mid-report with a
    // non-zero status: one to a pipe with no reader (SIGPIPE), and one past
    // the file-size limit, ulimit -f (SIGXFSZ). Ignored, each write fails
    // with EPIPE or EFBIG instead and the run goes on. SIGTTOU, for a
    // background job writing to a terminal set to tostop, is left alone: it
    // stops the job, as the user asked, and the job goes on when resumed.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    hold_closed_standard_streams();
    volunteer_for_the_oom_killer();
}
