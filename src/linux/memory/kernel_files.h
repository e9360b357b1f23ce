#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string_view>

// Reading the kernel's files as untrusted input. Whatever is bound over a
// path (a FIFO, a device, a file of any size), a read ends quickly, takes
// a bounded amount of memory, and gives either what it found or a status
// that says why not; no figure read can overflow the sums made with it.

enum class ReadStatus {
    ok,
    absent,  // no such file: the kernel does not offer it here
    failed,  // there, but it could not be read, or is no regular file
};

// Opens `path` for reading without blocking (a FIFO's open would wait for a
// writer), close-on-exec, and only if it is a regular file, as the kernel's
// own files are. Returns the descriptor, or -1 with `status` set.
int open_regular_file(const char* path, int flags, ReadStatus& status);

// Reads the whole of a small file into `buffer`, NUL-terminated. A file
// that does not fit is `failed`: none of those read this way is that long.
// A file that `may_stay_open`, read while files are kept open, is read
// again from its start through the descriptor kept from its first open.
struct SmallFile {
    ReadStatus status = ReadStatus::failed;
    std::string_view text;
};
enum class KeepOpen { no, may };
SmallFile read_small_file(const char* path, char* buffer, size_t capacity,
                          KeepOpen may_stay_open = KeepOpen::no);

// The files read at every quick reading of memory stay open while this is
// set, at most kept_files_max of them, each in a slot of the descriptor
// table above the standard streams' and with a page of the kernel's for its
// text: a read from the start costs a few microseconds where an open, a
// read and a close cost tens. Unset, every one is closed. A kept file
// whose read fails is closed, and opened afresh.
constexpr int kept_files_max = 8;
void keep_files_open(bool keep);

// Reads a file line by line through a fixed buffer, up to `max_bytes` in
// all. A line longer than the buffer is passed over and counted; a file
// longer than `max_bytes`, or a read that fails, ends it as `failed`. The
// buffer is taken from the heap: on the stack each of its pages would be
// touched at every call's entry (the stack clash probes), for good.
class LineReader {
public:
    static constexpr size_t buffer_size = 16384;
    LineReader(const char* path, size_t max_bytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next whole line, without its newline; nothing at the end.
    std::optional<std::string_view> next();
    // ok once the whole file was read, absent or failed otherwise.
    ReadStatus status() const { return status_; }
    int lines_passed_over() const { return lines_passed_over_; }

private:
    bool fill();

    int fd_ = -1;
    ReadStatus status_ = ReadStatus::failed;
    bool at_end_ = false;
    size_t max_bytes_;
    size_t total_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
    int lines_passed_over_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// Every figure read is held to this (4 EiB): beyond any real memory, and
// small enough that a few of them added or subtracted cannot overflow.
constexpr int64_t figure_max = int64_t{1} << 62;

// The decimal count at the start of `text`, after any blanks, held to
// figure_max; nothing where no digit comes first.
std::optional<int64_t> parse_count(std::string_view text);

// The count after `key` on the line that starts with it, as in memory.stat
// ("inactive_file 4096") or /proc/meminfo ("MemTotal: 8 kB").
std::optional<int64_t> field_value(std::string_view text, const char* key);

// a * b, held to figure_max, for counts of at most figure_max.
int64_t held_product(int64_t a, int64_t b);

// The running kernel's version, from uname; 0.0 where it cannot be told.
struct KernelVersion {
    int major = 0;
    int minor = 0;
};
KernelVersion running_kernel_version();

inline bool at_least(const KernelVersion& version, int major, int minor) {
    return version.major > major || (version.major == major && version.minor >= minor);
}
