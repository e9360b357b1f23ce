#include "process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A descriptor that exists but cannot be written: an O_PATH descriptor of
// the root directory, on which every write fails with EBADF, exactly as it
// would on a closed descriptor. Opening it touches no device, so it cannot
// block (as opening a FIFO put in place of /dev/null would) and cannot be
// missing (as /dev/null is in a bare chroot).
void reserve_if_closed(int fd) {
    if (fcntl(fd, F_GETFD) != -1) {
        return;
    }
    const int placeholder = open("/", O_PATH | O_DIRECTORY);
    if (placeholder < 0 || placeholder == fd) {
        return;
    }
    dup2(placeholder, fd);
    close(placeholder);
}

struct StartUp {
    StartUp() noexcept { set_up_standard_streams(); }
};

const StartUp start_up;

}  // namespace

void set_up_standard_streams() {
    // On Windows a write that cannot be done just fails. Here two kinds of
    // write raise a signal that would end the process mid-report with a
    // non-zero status: one to a pipe with no reader (SIGPIPE), and one past
    // the file-size limit, ulimit -f (SIGXFSZ). Ignored, each write fails
    // with EPIPE or EFBIG instead and the run goes on. SIGTTOU, for a
    // background job writing to a terminal set to tostop, is left alone: it
    // stops the job, as the user asked, and the job goes on when resumed.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    // A closed stdout or stderr would be the first free descriptor, so a
    // mutex could land there and the report be written into it. Standard
    // input is left as it is: nothing reads it.
    reserve_if_closed(STDOUT_FILENO);
    reserve_if_closed(STDERR_FILENO);
}
