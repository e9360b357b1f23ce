#include "process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A descriptor that exists but cannot be written: writes to it fail with
// EBADF, exactly as they would on a closed descriptor.
void reserve_if_closed(int fd) {
    if (fcntl(fd, F_GETFD) != -1) {
        return;
    }
    const int placeholder = open("/dev/null", O_RDONLY);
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
    // On Windows a write to a closed pipe just fails; here it would raise
    // SIGPIPE and end the process mid-report with a non-zero status.
    (void)signal(SIGPIPE, SIG_IGN);
    // A closed stdout or stderr would be the first free descriptor, so a
    // mutex could land there and the report be written into it. Standard
    // input is left as it is: nothing reads it.
    reserve_if_closed(STDOUT_FILENO);
    reserve_if_closed(STDERR_FILENO);
}
