/*
 * Reads small files whole into a caller's buffer or longer ones line by line, and picks figures
 * out of their text. Both ways of reading open through the same check for a regular file and retry
 * reads cut short by a signal. Descriptors may be kept between readings in a table shared by the
 * whole process, which is used only while keeping is switched on. Figures that grow too large are
 * held at figure_max instead of overflowing.
 */
#include "kernel_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

int open_regular_file(const char* path, int flags, ReadStatus& status) {
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one; both are then refused below as not regular.
        fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        status = errno == ENOENT || errno == ENOTDIR ? ReadStatus::absent : ReadStatus::failed;
        return -1;
    }
    struct stat info {};
    // Asked of the descriptor, not the path, so the answer is about the very file that was opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        status = ReadStatus::failed;
        return -1;
    }
    status = ReadStatus::ok;
    return fd;
}

namespace {

// read(), or where `at` is set pread() from there; retried when a signal
// comes first.
ssize_t read_some(int fd, char* buffer, size_t size, std::optional<size_t> at) {
    ssize_t n = 0;
    do {
        n = at ? pread(fd, buffer, size, static_cast<off_t>(*at)) : read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The whole of `fd` into `buffer`, NUL-terminated: from where it stands, or
// where `again`, from its start (a descriptor read before). Failed where a
// read failed or the file did not fit.
SmallFile read_whole(int fd, char* buffer, size_t capacity, bool again) {
    SmallFile file;
    size_t length = 0;
    ssize_t n = 0;
    // pread() leaves the file position alone, so each call must pass the length read so far as its
    // offset.
    const auto at = [again, &length]() { return again ? std::optional(length) : std::nullopt; };
    // One byte is held back for the NUL. With a capacity of 8, a file of 7 bytes fits and the
    // probe below finds its end; with 8 bytes the probe reads one more and the result is failed.
    while (length + 1 < capacity &&
           (n = read_some(fd, buffer + length, capacity - 1 - length, at())) > 0) {
        length += static_cast<size_t>(n);
    }
    // Full: one more byte tells whether anything is left.
    char probe = 0;
    const bool too_long = length + 1 >= capacity && read_some(fd, &probe, 1, at()) != 0;
    if (n < 0 || too_long || capacity == 0) {
        return file;
    }
    buffer[length] = '\0';
    file.status = ReadStatus::ok;
    file.text = std::string_view(buffer, length);
    return file;
}

// A place is free while `fd` is negative. Paths are compared as text, so two spellings of one file
// would take two places.
struct KeptFile {
    std::string path;
    int fd = -1;
};

struct KeptFiles {
    bool keeping = false;
    KeptFile files[kept_files_max];
};

// Only the memory guard reads these files, under its lock.
KeptFiles& kept_files() {
    static KeptFiles kept;
    return kept;
}

void close_kept(KeptFile& file) {
    close(file.fd);
    file.fd = -1;
    file.path.clear();
}

KeptFile* kept_file(const char* path) {
    for (KeptFile& file : kept_files().files) {
        if (file.fd >= 0 && file.path == path) {
            return &file;
        }
    }
    return nullptr;
}

// Keeps `fd` open for `path` where a place is free; false where it is not
// kept.
bool keep(const char* path, int fd) {
    if (fd <= STDERR_FILENO) {
        return false;  // a closed standard stream's slot is the stream's
    }
    for (KeptFile& file : kept_files().files) {
        if (file.fd < 0) {
            try {
                // The path is copied before `fd` is set: if the copy runs out of memory, the place
                // still counts as free and the caller still owns the descriptor.
                file.path = path;
            } catch (const std::bad_alloc&) {
                return false;
            }
            file.fd = fd;
            return true;
        }
    }
    return false;
}

}  // namespace

// Switching off closes every kept descriptor; switching on opens nothing, as places fill when
// files are next read.
void keep_files_open(bool keep_them) {
    if (!keep_them) {
        for (KeptFile& file : kept_files().files) {
            if (file.fd >= 0) {
                close_kept(file);
            }
        }
    }
    kept_files().keeping = keep_them;
}

// The returned text points into `buffer`, so it lasts only until the buffer is reused. A kept
// descriptor is read again from its start; if that fails, it is dropped and the path is opened
// afresh.
SmallFile read_small_file(const char* path, char* buffer, size_t capacity, KeepOpen may_stay_open) {
    const bool may_keep = may_stay_open == KeepOpen::may && kept_files().keeping;
    if (KeptFile* const kept = may_keep ? kept_file(path) : nullptr) {
        const SmallFile file = read_whole(kept->fd, buffer, capacity, true);
        if (file.status == ReadStatus::ok) {
            return file;
        }
        close_kept(*kept);  // a group removed, say: the path may name another now
    }
    SmallFile file;
    const int fd = open_regular_file(path, O_RDONLY, file.status);
    if (fd < 0) {
        return file;
    }
    file = read_whole(fd, buffer, capacity, false);
    // The order matters: keep() is reached only for a file read whole, and once it returns true
    // the table owns the descriptor. In every other case it is closed here.
    if (!may_keep || file.status != ReadStatus::ok || !keep(path, fd)) {
        close(fd);
    }
    return file;
}

LineReader::LineReader(const char* path, size_t max_bytes)
    : max_bytes_(max_bytes), buffer_(new (std::nothrow) char[buffer_size]) {
    if (!buffer_) {
        return;  // failed
    }
    fd_ = open_regular_file(path, O_RDONLY, status_);
    if (fd_ >= 0) {
        // A caller that stops early, or a read that fails, thus leaves the status failed; only
        // fill() meeting the end of the file makes it ok.
        status_ = ReadStatus::failed;  // until the end is reached
    }
}

LineReader::~LineReader() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LineReader::fill() {
    if (at_end_ || fd_ < 0) {
        return false;
    }
    // Moves the unfinished line to the front to make room behind it. This overwrites lines handed
    // out earlier, so a view from next() holds only until the following call.
    if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Without room, read() would be asked for zero bytes and its 0 would pass for the end of the
    // file.
    if (end_ == buffer_size) {
        return false;
    }
    const ssize_t n = read_some(fd_, buffer_.get() + end_, buffer_size - end_, std::nullopt);
    if (n < 0) {
        at_end_ = true;
        return false;
    }
    if (n == 0) {
        at_end_ = true;
        status_ = ReadStatus::ok;
        return false;
    }
    total_ += static_cast<size_t>(n);
    // A file of exactly max_bytes_ passes. Beyond that the bytes just read are not added to the
    // buffer, and reading ends for good.
    if (total_ > max_bytes_) {
        at_end_ = true;
        status_ = ReadStatus::failed;
        return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
}

// Nothing is returned both at the end and on failure; the status tells them apart.
std::optional<std::string_view> LineReader::next() {
    if (!buffer_) {
        return std::nullopt;
    }
    char* const buffer = buffer_.get();
    bool passing_over = false;
    while (true) {
        const void* newline = std::memchr(buffer + start_, '\n', end_ - start_);
        if (newline != nullptr) {
            const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer);
            const std::string_view line(buffer + start_, at - start_);
            start_ = at + 1;
            // This newline ends the overlong line, whose tail is dropped; the line after it is
            // returned as usual.
            if (passing_over) {
                passing_over = false;
                continue;
            }
            return line;
        }
        if (end_ - start_ == buffer_size) {
            // A line longer than the buffer: dropped, and the rest of it too.
            if (!passing_over) {
                ++lines_passed_over_;
            }
            passing_over = true;
            start_ = end_ = 0;
        }
        if (!fill()) {
            if (status_ == ReadStatus::ok && end_ > start_ && !passing_over) {
                const std::string_view last(buffer + start_, end_ - start_);
                start_ = end_;
                return last;  // a last line without its newline
            }
            return std::nullopt;
        }
    }
}

// Reads leading digits after blanks and ignores what follows: " 42 kB" gives 42, while "max" or an
// empty text gives nothing.
std::optional<int64_t> parse_count(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    if (at == text.size() || text[at] < '0' || text[at] > '9') {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Tested before multiplying, so nothing overflows. Once held at figure_max the value fails
        // the test for each further digit and stays there.
        value = value <= (figure_max - 9) / 10 ? value * 10 + (text[at] - '0') : figure_max;
    }
    return value < figure_max ? value : figure_max;
}

// The key is matched as a prefix, so it should carry its separator: "rss " finds 4096 in "rss
// 4096", but "rss" would also match "rss_huge 0", and the first match ends the search even without
// a figure.
std::optional<int64_t> field_value(std::string_view text, const char* key_text) {
    const std::string_view key = key_text;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.substr(0, key.size()) == key) {
            return parse_count(line.substr(key.size()));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

int64_t held_product(int64_t a, int64_t b) {
    if (a <= 0 || b <= 0) {
        return 0;
    }
    // Dividing first avoids the overflow: were figure_max 100, 34 times 3 would be held, since 34
    // is more than 100 / 3 = 33.
    return a > figure_max / b ? figure_max : a * b;
}

KernelVersion running_kernel_version() {
    utsname name{};
    KernelVersion version;
    if (uname(&name) != 0) {
        return version;
    }
    const std::string_view release = name.release;
    // Each parse stops at the first character that is no digit: "5.11.0" gives 5, then "11.0"
    // gives 11. A part that does not start with a digit counts as 0.
    version.major = static_cast<int>(parse_count(release).value_or(0));
    const size_t dot = release.find('.');
    if (dot != std::string_view::npos) {
        version.minor = static_cast<int>(parse_count(release.substr(dot + 1)).value_or(0));
    }
    return version;
}
