#include "charged_ahead_drain.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// tmpfs and ramfs keep no read-ahead: a read of a hole there charges nothing.
constexpr long tmpfs_magic = 0x01021994;
constexpr long ramfs_magic = static_cast<long>(0x858458f6);
constexpr int64_t most_bytes = int64_t{64} << 20;
// The kernel drains the other CPUs' pages from a work item on each:
// they run within microseconds on an idle CPU, and within a scheduler tick
// or two on a busy one.
constexpr auto drains_wait = std::chrono::milliseconds(2);

bool reads_ahead_into_page_cache(int fd) {
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) != 0) {
        return false;
    }
    const long type = static_cast<long>(filesystem.f_type);
    return type != tmpfs_magic && type != ramfs_magic;
}

}  // namespace

const char* const drain_directories[] = {"/var/tmp", "/tmp", ".", nullptr};

bool ask_kernel_to_drain_charged_ahead(const char* const* directories, int64_t bytes) {
    const auto size = static_cast<off_t>(std::clamp<int64_t>(bytes, 4096, most_bytes));
    for (const char* const* directory = directories; *directory != nullptr; ++directory) {
        // Unnamed, and never to be linked in: nothing is left behind,
        // whatever ends the process.
        const int fd = open(*directory, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            continue;
        }
        // In one call: its pages stay locked until it has added them all,
        // so that reclaim cannot take them back to meet the charge that
        // fails, which would then drain nothing. A call reads no more than
        // the larger of the device's read-ahead window and its largest
        // request (docs/memory-guard.md).
        const bool asked = reads_ahead_into_page_cache(fd) && ftruncate(fd, size) == 0 &&
                           readahead(fd, 0, static_cast<size_t>(size)) == 0;
        close(fd);
        if (asked) {
            std::this_thread::sleep_for(drains_wait);
            return true;
        }
    }
    return false;
}
