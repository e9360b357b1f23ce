/*
 * Carries a function's text out of a forked process through a pipe. The child writes it and exits;
 * the parent reads to the end, reaps the child and adds a note if it ended badly.
 */
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string run_in_child(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe(channel) != 0) {
        return std::string("pipe: ") + std::strerror(errno);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        close(channel[0]);
        const std::string failure = body();
        size_t written = 0;
        while (written < failure.size()) {
            const ssize_t n = write(channel[1], failure.data() + written, failure.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        // Skips exit handlers and stdio flushing, so output the parent had buffered is not written
        // twice.
        _exit(0);
    }
    // While the parent holds this end, the read below would never see end of file.
    close(channel[1]);
    std::string failure;
    char buffer[512];
    ssize_t n;
    // Reading comes before waitpid, since a child blocked on a full pipe could not exit.
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
        failure.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure += " (child ended with wait status " + std::to_string(status) + ")";
    }
    return failure;
}
