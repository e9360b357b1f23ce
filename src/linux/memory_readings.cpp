#include "memory_readings.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// Limits at or above this are the kernel's "no limit" (version 1 shows
// one just under 2^63).
constexpr int64_t no_limit = int64_t{1} << 62;

std::optional<std::string> read_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0) {
        return std::nullopt;
    }
    return text;
}

std::optional<int64_t> parse_count(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno != 0 || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The number after `key` on the line that starts with it, as in
// memory.stat ("inactive_file 4096") or /proc/meminfo ("MemTotal: 8 kB").
std::optional<int64_t> field(const std::string& text, const std::string& key) {
    for (size_t line = 0; line < text.size();) {
        if (text.compare(line, key.size(), key) == 0) {
            return parse_count(text.substr(line + key.size()));
        }
        const size_t end = text.find('\n', line);
        if (end == std::string::npos) {
            break;
        }
        line = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool contains_word(const std::string& comma_list, const char* word) {
    const std::vector<std::string> words = split(comma_list, ',');
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string decode_octal_escapes(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) &&
            is_octal(text[i + 2]) && is_octal(text[i + 3])) {
            decoded += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                         (text[i + 3] - '0'));
            i += 3;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

struct Mount {
    std::string root;         // the part of the hierarchy that is mounted
    std::string mount_point;  // where it is mounted
};

// Every mount of a memory hierarchy of the given version: one may show
// only part of the tree, and another the whole of it.
std::vector<Mount> memory_mounts(const std::string& mountinfo, bool unified) {
    std::vector<Mount> mounts;
    for (const std::string& line : split(mountinfo, '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) {
            continue;
        }
        const std::string& type = separator[1];
        const std::string& super_options = separator[3];
        if ((unified && type == "cgroup2") ||
            (!unified && type == "cgroup" && contains_word(super_options, "memory"))) {
            mounts.push_back({decode_octal_escapes(fields[3]), decode_octal_escapes(fields[4])});
        }
    }
    return mounts;
}

// The group's directory, and each ancestor's up to the mount point.
std::vector<CgroupLevel> levels_under(const Mount& mount, const std::string& group, bool unified) {
    if (group.empty() || group[0] != '/' || group.find("/..") != std::string::npos) {
        return {};
    }
    std::string relative;
    if (mount.root == "/") {
        relative = group;
    } else if (group == mount.root || (group.compare(0, mount.root.size(), mount.root) == 0 &&
                                       group[mount.root.size()] == '/')) {
        relative = group.substr(mount.root.size());
    } else {
        return {};
    }
    std::vector<CgroupLevel> levels;
    while (true) {
        while (!relative.empty() && relative.back() == '/') {
            relative.pop_back();
        }
        levels.push_back({mount.mount_point + relative, unified});
        if (relative.empty()) {
            return levels;
        }
        relative.erase(relative.rfind('/'));
    }
}

}  // namespace

std::vector<CgroupLevel> memory_cgroup_levels(const ProcessCgroupTexts& texts) {
    std::vector<CgroupLevel> levels;
    for (const std::string& line : split(texts.proc_self_cgroup, '\n')) {
        // hierarchy-ID:controller-list:path; the path may itself hold ':'.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        const bool unified = id == "0" && controllers.empty();
        if (!unified && !contains_word(controllers, "memory")) {
            continue;
        }
        // The mount that shows the group with the most ancestors above it.
        std::vector<CgroupLevel> best;
        for (const Mount& mount : memory_mounts(texts.mountinfo, unified)) {
            std::vector<CgroupLevel> found = levels_under(mount, group, unified);
            if (found.size() > best.size()) {
                best = std::move(found);
            }
        }
        levels.insert(levels.end(), best.begin(), best.end());
    }
    return levels;
}

std::optional<int64_t> cgroup_level_available(const CgroupLevel& level, int64_t kept_file_bytes) {
    const std::string base = level.directory + "/";
    const std::optional<std::string> limit_text =
        read_text(base + (level.unified ? "memory.max" : "memory.limit_in_bytes"));
    if (!limit_text || limit_text->compare(0, 3, "max") == 0) {
        return std::nullopt;
    }
    const std::optional<int64_t> limit = parse_count(*limit_text);
    if (!limit || *limit >= no_limit) {
        return std::nullopt;
    }
    const std::optional<std::string> usage_text =
        read_text(base + (level.unified ? "memory.current" : "memory.usage_in_bytes"));
    const std::optional<int64_t> usage = usage_text ? parse_count(*usage_text) : std::nullopt;
    if (!usage) {
        return std::nullopt;
    }
    // Inactive file pages are reclaimed before the kernel kills, but not
    // those still to be written back. The counts are updated lazily, and
    // may for a moment show more inactive pages than there are file pages
    // at all: no more than those are counted. Version 1 counts the whole
    // subtree's, as its usage does, under total_.
    const std::optional<std::string> stat = read_text(base + "memory.stat");
    int64_t reclaimable = 0;
    if (stat) {
        const char* const inactive = level.unified ? "inactive_file " : "total_inactive_file ";
        const char* const cache = level.unified ? "file " : "total_cache ";
        const char* const dirty = level.unified ? "file_dirty " : "total_dirty ";
        const char* const writeback = level.unified ? "file_writeback " : "total_writeback ";
        const int64_t inactive_pages = field(*stat, inactive).value_or(0);
        reclaimable = std::max<int64_t>(
            0, std::min(inactive_pages, field(*stat, cache).value_or(inactive_pages)) -
                   field(*stat, dirty).value_or(0) - field(*stat, writeback).value_or(0) -
                   kept_file_bytes);
    }
    return *limit - *usage + reclaimable;
}

int64_t own_code_bytes() {
    int64_t bytes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* total) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
                    *static_cast<int64_t*>(total) += static_cast<int64_t>(segment.p_memsz);
                }
            }
            return 1;  // the first object is the program itself
        },
        &bytes);
    return bytes;
}

int64_t host_floor_bytes(int64_t memory_total) {
    return std::max<int64_t>(int64_t{128} << 20, memory_total / 64);
}

std::optional<int64_t> host_available(const std::string& meminfo) {
    const std::optional<int64_t> total_kib = field(meminfo, "MemTotal:");
    const std::optional<int64_t> available_kib = field(meminfo, "MemAvailable:");
    if (!total_kib || !available_kib) {
        return std::nullopt;
    }
    return *available_kib * 1024 - host_floor_bytes(*total_kib * 1024);
}

std::optional<int64_t> available_memory() {
    static const std::vector<CgroupLevel> levels = [] {
        const std::optional<std::string> groups = read_text("/proc/self/cgroup");
        const std::optional<std::string> mounts = read_text("/proc/self/mountinfo");
        return groups && mounts ? memory_cgroup_levels({*groups, *mounts})
                                : std::vector<CgroupLevel>{};
    }();
    std::optional<int64_t> least;
    const auto consider = [&least](std::optional<int64_t> available) {
        if (available && (!least || *available < *least)) {
            least = available;
        }
    };
    static const int64_t code_bytes = own_code_bytes();
    for (const CgroupLevel& level : levels) {
        consider(cgroup_level_available(level, code_bytes));
    }
    if (const std::optional<std::string> meminfo = read_text("/proc/meminfo")) {
        consider(host_available(*meminfo));
    }
    return least;
}
