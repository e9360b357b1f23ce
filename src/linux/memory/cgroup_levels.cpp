/*
 * Turns this process's lines in /proc/self/cgroup into a directory for each memory hierarchy, plus
 * the lengths at which that path's ancestors end. find_memory_cgroups reads the groups first,
 * tries the usual mounts where the caller supplied them, and otherwise parses the mount table and
 * matches each group against the mounts of its version. Both routes end in levels_of, which cuts
 * the directory into levels; version 1's may then be shortened by stop_at_unshared_hierarchy.
 * Nothing is kept between calls. Results own their strings, while the views handed between helpers
 * point into a line or string that has to outlive them.
 */
#include "cgroup_levels.h"

#include "kernel_files.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// LineReader ends a longer file as failed, and read_groups then gives no answer rather than one
// drawn from part of the file.
constexpr size_t max_cgroup_file_bytes = size_t{1} << 20;
// Hosts that run many containers have tens of thousands of mounts.
constexpr size_t max_mountinfo_bytes = size_t{64} << 20;
// With seven-digit pids a line takes 8 bytes, so this has room for 16777216 / 8 = 2097152
// processes in one group.
constexpr size_t max_procs_bytes = size_t{16} << 20;
// Bounds the memory and the matching work that a mount table can cause; memory mounts met while
// the list is full are left out.
constexpr size_t max_candidate_mounts = 64;

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string decoded(std::string_view text) {
    // For example "a\040b" becomes "a b", since 0 * 64 + 4 * 8 + 0 = 32. A backslash without three
    // octal digits after it is kept as it stands.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) &&
            is_octal(text[i + 2]) && is_octal(text[i + 3])) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            // The loop's own ++i steps over the fourth character of the escape.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The next word of `text` up to `separator`, taken off the front.
std::string_view take_word(std::string_view& text, char separator) {
    // Without a separator the whole text is the word and `text` becomes empty, so loops that run
    // until `text` is empty end. The word is a view into the caller's characters, not a copy.
    const size_t at = text.find(separator);
    const std::string_view word = text.substr(0, at);
    text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
    return word;
}

// Compares whole words: "memory" is found in "rw,memory" but not in "rw,memory_x". An empty list
// contains nothing.
bool contains_word(std::string_view comma_list, std::string_view word) {
    while (!comma_list.empty()) {
        if (take_word(comma_list, ',') == word) {
            return true;
        }
    }
    return false;
}

// A path relative to the cgroup namespace's root: so many levels up
// (leading "/.."), then these names down.
struct RelativePath {
    // "/../../a" gives ups 2 and down "/a"; "/" gives ups 0 and an empty down. Paths with equal
    // ups start from the same directory, so their down parts can be compared directly.
    size_t ups = 0;
    std::string_view down;  // "" or "/a/b"
};

RelativePath relative_path(std::string_view path) {
    RelativePath relative;
    // The test of the fourth character keeps a name that merely begins with two dots, such as
    // "/..a", from counting as a level up.
    while (path.substr(0, 3) == "/.." && (path.size() == 3 || path[3] == '/')) {
        ++relative.ups;
        path.remove_prefix(3);
    }
    // Trailing slashes go, so that the root becomes "" and a mount point can be put in front of
    // `down` without doubling the slash.
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    relative.down = path;
    return relative;
}

// Both paths are stored unescaped and as owned strings, because the views LineReader hands out
// point into a buffer it fills again.
struct Mount {
    bool unified = false;
    std::string root;         // the part of the tree it shows
    std::string mount_point;  // where
};

// The character after the prefix must be a slash, so "/a/bc" is not below "/a/b". "/" is handled
// apart, as its own slash would already have used up that character.
bool is_at_or_below(std::string_view path, std::string_view directory) {
    if (directory == "/") {
        return true;
    }
    return path.substr(0, directory.size()) == directory &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

// An unset member means that no such line was seen, and that version is then not looked for. Both
// are set where the two versions are mounted side by side.
struct WantedGroups {
    std::optional<std::string> version1;  // the memory controller's line
    std::optional<std::string> version2;  // the 0:: line
};

// One line of /proc/self/cgroup: hierarchy-ID:controller-list:path; the
// path may itself hold ':'.
void take_group(std::string_view line, WantedGroups& wanted) {
    std::string_view rest = line;
    const std::string_view id = take_word(rest, ':');
    // After the id a second ':' must remain, or the line is malformed and skipped. "0::/a:b"
    // leaves ":/a:b" here; taking the empty controller list then leaves the path "/a:b" whole.
    if (rest.find(':') == std::string_view::npos) {
        return;
    }
    const std::string_view controllers = take_word(rest, ':');
    if (id == "0" && controllers.empty()) {
        wanted.version2 = std::string(rest);
    } else if (contains_word(controllers, "memory")) {
        wanted.version1 = std::string(rest);
    }
}

// Nothing means that the file could not be read whole; a WantedGroups with both members unset
// means that it was read and names no memory group.
std::optional<WantedGroups> read_groups(const CgroupSources& sources) {
    WantedGroups wanted;
    if (sources.membership) {
        for (std::string_view text = *sources.membership; !text.empty();) {
            take_group(take_word(text, '\n'), wanted);
        }
        return wanted;
    }
    LineReader lines(sources.proc_self_cgroup, max_cgroup_file_bytes);
    while (const std::optional<std::string_view> line = lines.next()) {
        take_group(*line, wanted);
    }
    // A line too long to read could have been the one that matters.
    if (lines.status() != ReadStatus::ok || lines.lines_passed_over() > 0) {
        return std::nullopt;
    }
    return wanted;
}

// The memory hierarchies' mounts that are still visible at the end.
std::optional<std::vector<Mount>> read_visible_mounts(const char* path) {
    LineReader lines(path, max_mountinfo_bytes);
    std::vector<Mount> mounts;
    while (const std::optional<std::string_view> line = lines.next()) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::string_view rest = *line;
        // Skips the id, the parent and major:minor.
        for (int i = 0; i < 3; ++i) {
            take_word(rest, ' ');
        }
        const std::string_view root = take_word(rest, ' ');
        // Decoded at once, since it is compared with the decoded mount points already stored; the
        // root is decoded only for a mount that is kept.
        const std::string mount_point = decoded(take_word(rest, ' '));
        const size_t separator = rest.find(" - ");
        // Whatever is mounted here, or above, hides what was mounted before;
        // but not a mount over /, since paths begin at the process's root,
        // beneath it.
        for (size_t i = 0; i < mounts.size() && mount_point != "/";) {
            // Runs before the filesystem type is looked at, because a mount of any type hides what
            // lies under it: a tmpfs mounted later on /sys/fs/cgroup removes a stored
            // /sys/fs/cgroup/memory. After an erase the next element moves to index i, so i stays.
            if (is_at_or_below(mounts[i].mount_point, mount_point)) {
                mounts.erase(mounts.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (separator == std::string_view::npos) {
            continue;
        }
        // Drops the separator's three characters as well. The optional fields before it vary in
        // number, so the type can be found only by way of the separator.
        rest.remove_prefix(separator + 3);
        const std::string_view type = take_word(rest, ' ');
        take_word(rest, ' ');
        const std::string_view super_options = take_word(rest, ' ');
        const bool unified = type == "cgroup2";
        // A version 1 hierarchy names its controllers in its super options, which tells the memory
        // one from, say, the cpu one; every cgroup2 mount is taken.
        if ((unified || (type == "cgroup" && contains_word(super_options, "memory"))) &&
            mounts.size() < max_candidate_mounts) {
            mounts.push_back({unified, decoded(root), mount_point});
        }
    }
    if (lines.status() != ReadStatus::ok) {
        return std::nullopt;
    }
    return mounts;
}

// An unreadable file counts as not listing the process, so the search simply goes on to the next
// directory.
bool lists_process(const std::string& directory, long pid) {
    const std::string procs = directory + "/cgroup.procs";
    LineReader lines(procs.c_str(), max_procs_bytes);
    while (const std::optional<std::string_view> line = lines.next()) {
        if (parse_count(*line) == pid) {
            return true;
        }
    }
    return false;
}

// Stricter than lists_process: a line that is no number, one that was passed over, or a read that
// failed all give false. A group with no processes gives true.
bool lists_only(const std::string& directory, long pid) {
    const std::string procs = directory + "/cgroup.procs";
    LineReader lines(procs.c_str(), max_procs_bytes);
    bool others = false;
    while (const std::optional<std::string_view> line = lines.next()) {
        others = others || parse_count(*line) != pid;
    }
    return !others && lines.status() == ReadStatus::ok && lines.lines_passed_over() == 0;
}

// The names of up to `most` subdirectories of `path`. The listing is
// closed before any is entered: a reading takes one descriptor at a time.
std::vector<std::string> subdirectories(const std::string& path, int most) {
    std::vector<std::string> names;
    // The deleter is not run for a null pointer, so a directory that cannot be opened gives an
    // empty list, like one without subdirectories.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(path.c_str()), closedir);
    while (listing && static_cast<int>(names.size()) < most) {
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// The directory `depth` levels below `top`, then `down`, whose
// cgroup.procs lists `pid`: depth first, through at most
// max_directories_searched directories.
std::optional<std::string> search(const std::string& top, size_t depth, std::string_view down,
                                  long pid) {
    // No names are unknown here, but the process must still be listed for the path to count.
    if (depth == 0) {
        return lists_process(top + std::string(down), pid) ? std::optional(top + std::string(down))
                                                           : std::nullopt;
    }
    struct Listed {
        std::string path;
        std::vector<std::string> names;
        size_t next = 0;
    };
    // Each visit takes one from both budget and held, so budget - held is what may still be
    // listed. With 10 names at the top, the first visit leaves 4095 and 9, and up to 4086 names
    // may be listed below it. This bounds memory as well as time.
    int budget = max_directories_searched;
    // Names listed and not yet visited, on every level: no more than the
    // visits left.
    int held = 0;
    std::vector<Listed> levels;
    levels.push_back({top, subdirectories(top, budget)});
    held += static_cast<int>(levels.back().names.size());
    while (!levels.empty() && budget > 0) {
        Listed& level = levels.back();
        if (level.next >= level.names.size()) {
            levels.pop_back();
            continue;
        }
        --budget;
        --held;
        // The path is built and `next` moved on before anything is pushed: push_back may move the
        // elements of `levels`, after which `level` must not be used.
        std::string path = level.path + '/' + level.names[level.next++];
        // levels.size() is how far `path` lies below `top`: with one entry on the stack it is one
        // level down. At the wanted depth it is tested instead of listed.
        if (levels.size() < depth) {
            std::vector<std::string> names = subdirectories(path, budget - held);
            held += static_cast<int>(names.size());
            levels.push_back({std::move(path), std::move(names)});
        } else if (lists_process(path + std::string(down), pid)) {
            return path + std::string(down);
        }
    }
    // Reached when the tree is exhausted and also when the budget is; the caller cannot tell
    // which.
    return std::nullopt;
}

// The own group's directory through `mount`, if the mount shows it.
std::optional<std::string> group_directory(const Mount& mount, std::string_view group, long pid) {
    const RelativePath root = relative_path(mount.root);
    const RelativePath own = relative_path(group);
    // A ".." left among the names could lead outside the mount once the path is joined, and prefix
    // comparison would not notice.
    if (own.down.find("/..") != std::string_view::npos ||
        root.down.find("/..") != std::string_view::npos) {
        return std::nullopt;
    }
    // Emptied for "/", so that joining gives "/a" and not "//a"; an empty result is turned back
    // into "/" below.
    const std::string mount_point = mount.mount_point == "/" ? "" : mount.mount_point;
    if (own.ups == root.ups) {
        if (!is_at_or_below(own.down.empty() ? "/" : own.down,
                            root.down.empty() ? "/" : root.down)) {
            return std::nullopt;
        }
        // The mount already shows root.down at its mount point, so that part is cut off: root
        // "/a", group "/a/b/c" and mount point "/m" give "/m/b/c".
        std::string directory = mount_point + std::string(own.down.substr(root.down.size()));
        return directory.empty() ? "/" : directory;
    }
    // The mount begins above the namespace's root: with root "/../.." and group "/x", two unknown
    // names lie between, so directories two levels down are tried with "/x" appended. This needs
    // an empty root.down; otherwise the mount shows another branch or one that cannot be related
    // to the group.
    if (own.ups < root.ups && root.down.empty()) {
        return search(mount_point.empty() ? "/" : mount_point, root.ups - own.ups, own.down, pid);
    }
    return std::nullopt;
}

// Records lengths, own group first: "/m/a/b" with a mount point of size 2 gives 6, 4, 2, which
// stand for "/m/a/b", "/m/a" and "/m". `mount_point_size` must be the length of a prefix of
// `directory`.
std::optional<CgroupHierarchy> levels_of(const std::string& directory, size_t mount_point_size,
                                         bool unified) {
    // Also keeps every length within uint16_t, to which the ends are narrowed below.
    if (directory.size() >= PATH_MAX) {
        return std::nullopt;
    }
    CgroupHierarchy hierarchy;
    hierarchy.unified = unified;
    hierarchy.own_directory = directory;
    size_t end = directory.size();
    while (true) {
        // Too deep a group gives nothing at all, rather than a list that silently lacks its
        // topmost ancestors.
        if (hierarchy.level_ends.size() == max_cgroup_levels) {
            return std::nullopt;
        }
        hierarchy.level_ends.push_back(static_cast<uint16_t>(end));
        if (end <= mount_point_size) {
            return hierarchy;
        }
        end = directory.rfind('/', end - 1);
        // Never goes above the mount point. For "/a" on a mount at "/", rfind gives 0, which is
        // raised to 1, so the last level is "/".
        if (end == std::string::npos || end < mount_point_size) {
            end = mount_point_size;
        }
        if (end == 0) {
            end = 1;  // the root directory itself
        }
    }
}

// Version 1: an ancestor whose use_hierarchy is 0, and all above it, do
// not bind the group.
void stop_at_unshared_hierarchy(CgroupHierarchy& hierarchy) {
    // Starts at 1, as the setting matters in the ancestors, not in the own group. If level 1 of
    // ends 6, 4, 2 has it at 0, only 6 remains. A level whose file cannot be read is taken as
    // shared and stays.
    for (size_t i = 1; i < hierarchy.level_ends.size(); ++i) {
        char path[PATH_MAX];
        char text[64];
        if (!level_file_path(level_directory(hierarchy, i), "memory.use_hierarchy", path)) {
            continue;
        }
        const SmallFile file = read_small_file(path, text, sizeof text);
        if (file.status == ReadStatus::ok && parse_count(file.text) == 0) {
            hierarchy.level_ends.resize(i);
            // What is now topmost is an ordinary group, whose own limit has to be read.
            hierarchy.top_is_root = false;
            return;
        }
    }
}

// Only a hierarchy's root has version 1's cgroup.sane_behavior, and only
// it lacks version 2's cgroup.events; a cgroup namespace's root is an
// ordinary group.
bool is_hierarchy_root(std::string_view directory, bool unified) {
    char path[PATH_MAX];
    if (!level_file_path(directory, unified ? "cgroup.events" : "cgroup.sane_behavior", path)) {
        return false;
    }
    const bool exists = access(path, F_OK) == 0;
    // Only ENOENT counts as lacking the file; any other failure, such as a refused permission,
    // leaves the directory an ordinary group. errno is looked at only after access has failed.
    return unified ? !exists && errno == ENOENT : exists;
}

std::optional<CgroupHierarchy> find_hierarchy(const std::vector<Mount>& mounts, bool unified,
                                              std::string_view group, long pid,
                                              bool reads_use_hierarchy) {
    std::optional<CgroupHierarchy> best;
    for (const Mount& mount : mounts) {
        if (mount.unified != unified) {
            continue;
        }
        const std::optional<std::string> directory = group_directory(mount, group, pid);
        if (!directory) {
            continue;
        }
        // "/" still counts as one character here, although group_directory joins it as an empty
        // string; the topmost level must be "/" and not an empty path.
        const size_t mount_point_size = mount.mount_point == "/" ? 1 : mount.mount_point.size();
        std::optional<CgroupHierarchy> found = levels_of(*directory, mount_point_size, unified);
        if (found) {
            // A mount root of "/" may be just the cgroup namespace's root, so top_is_root is not
            // inferred from it but asked of the directory's files.
            found->has_unseen_ancestors = mount.root != "/";
            found->top_is_root =
                !found->has_unseen_ancestors &&
                is_hierarchy_root(level_directory(*found, found->level_ends.size() - 1), unified);
        }
        // Only a strictly deeper result replaces the earlier one, so among equals the mount listed
        // first wins.
        if (found && (!best || (*found).level_ends.size() > (*best).level_ends.size())) {
            best = std::move(found);
        }
    }
    // Done once, on the chosen result; shortening each candidate first would change which one has
    // the most levels.
    if (best && !unified && reads_use_hierarchy) {
        stop_at_unshared_hierarchy(*best);
    }
    return best;
}

// A hierarchy's root at `mount_point`, with version 1's memory controller
// on it.
bool is_usual_mount(const std::string& mount_point, bool unified, const UsualMounts& usual) {
    // The filesystem type alone does not suffice: any version 1 hierarchy has the same one, and a
    // bind mount may show a mere subtree. Hence the test for the root and, in version 1, for a
    // file of the memory controller.
    if (!usual.on_hierarchy(mount_point.c_str(), unified) ||
        !is_hierarchy_root(mount_point, unified)) {
        return false;
    }
    char path[PATH_MAX];
    return unified ||
           (level_file_path(mount_point, "memory.usage_in_bytes", path) && access(path, F_OK) == 0);
}

std::optional<CgroupHierarchy> at_usual_mount(std::string_view group, bool unified,
                                              const UsualMounts& usual) {
    const RelativePath own = relative_path(group);
    // The path is appended to the hierarchy's root, which is right only for a path that starts
    // there; one that climbs is left to the mount table.
    if (own.ups > 0 || own.down.find("/..") != std::string_view::npos) {
        return std::nullopt;
    }
    // Indexed by version, 1 for the first row and 2 for the second; nullptr fills the shorter row
    // and ends the loop.
    static constexpr const char* places[][2] = {{"/sys/fs/cgroup/memory", nullptr},
                                                {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}};
    for (const char* place : places[unified ? 1 : 0]) {
        if (place == nullptr) {
            break;
        }
        const std::string mount_point = std::string(usual.prefix) + place;
        if (!is_usual_mount(mount_point, unified, usual)) {
            continue;
        }
        std::optional<CgroupHierarchy> found =
            levels_of(mount_point + std::string(own.down), mount_point.size(), unified);
        if (found) {
            found->top_is_root = true;
        }
        // The first place that qualifies decides, even when levels_of gave nothing for it.
        return found;
    }
    return std::nullopt;
}

// Every hierarchy wanted, each found at a usual mount; or nothing, where
// one is not.
std::optional<std::vector<CgroupHierarchy>> at_usual_mounts(const WantedGroups& wanted,
                                                            const CgroupSources& sources) {
    const UsualMounts& usual = *sources.usual_mounts;
    // Any of these leaves the caller to read the mount table, so a half-filled UsualMounts costs
    // time but not an answer.
    if (usual.on_hierarchy == nullptr || usual.in_first_cgroup_namespace == nullptr ||
        !usual.in_first_cgroup_namespace()) {
        return std::nullopt;
    }
    std::vector<CgroupHierarchy> found;
    for (const auto& [group, unified] :
         {std::pair{wanted.version1, false}, std::pair{wanted.version2, true}}) {
        if (!group) {
            continue;
        }
        std::optional<CgroupHierarchy> hierarchy = at_usual_mount(*group, unified, usual);
        if (!hierarchy) {
            // One missing hierarchy discards those already found, since the mount table must then
            // be read anyway and will yield them all.
            return std::nullopt;
        }
        if (!unified && sources.read_use_hierarchy) {
            stop_at_unshared_hierarchy(*hierarchy);
        }
        found.push_back(std::move(*hierarchy));
    }
    return found;
}

}  // namespace

bool in_first_cgroup_namespace() {
    // The first namespace's inode number is fixed.
    char link[64];
    // readlink writes no terminating NUL, so the text is bounded by the returned length. A failure
    // counts as not being in the first namespace.
    const ssize_t n = readlink("/proc/thread-self/ns/cgroup", link, sizeof link);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)) == "cgroup:[4026531835]";
}

bool in_first_pid_namespace() {
    char link[64];
    const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)) == "pid:[4026531836]";
}

bool on_cgroup_hierarchy(const char* path, bool unified) {
    struct statfs file_system {};
    if (statfs(path, &file_system) != 0) {
        return false;
    }
    // The type of f_type differs between architectures, so the constant is cast to it before
    // comparing.
    return file_system.f_type == static_cast<decltype(file_system.f_type)>(
                                     unified ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC);
}

// Walks breadth first, with `groups` serving as both the queue and the count of groups met. It is
// walked by index because push_back may move its elements.
bool only_process_at_or_below(std::string_view directory, long pid) {
    std::vector<std::string> groups{std::string(directory)};
    for (size_t next = 0; next < groups.size(); ++next) {
        if (!lists_only(groups[next], pid)) {
            return false;
        }
        DIR* listing = opendir(groups[next].c_str());
        if (listing == nullptr) {
            return false;
        }
        bool within = true;
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 ||
                std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            // The starting directory counts too: with 64 groups held, one more subdirectory gives
            // false. The loop is left by break so that the listing is closed before returning.
            if (groups.size() >= static_cast<size_t>(max_groups_below_checked)) {
                within = false;
                break;
            }
            groups.push_back(groups[next] + "/" + entry->d_name);
        }
        closedir(listing);
        if (!within) {
            return false;
        }
    }
    return true;
}

bool kernel_may_unshare_hierarchies() {
    // An unknown version reads as 0.0 and so counts as old: the setting is then read, which costs
    // a few file reads, rather than assumed.
    return !at_least(running_kernel_version(), 5, 11);
}

bool level_file_path(std::string_view level, const char* file, char (&buffer)[PATH_MAX]) {
    const size_t file_size = std::strlen(file);
    // Counts the slash and the terminating NUL: a level of 4090 characters and a file name of 4
    // make exactly 4096, which fits. On false the buffer is left untouched.
    if (level.size() + 1 + file_size + 1 > sizeof buffer) {
        return false;
    }
    std::memcpy(buffer, level.data(), level.size());
    size_t at = level.size();
    // Only a level that ends in a slash, such as "/", needs none added.
    if (at == 0 || buffer[at - 1] != '/') {
        buffer[at++] = '/';
    }
    // The extra byte copies the file name's terminating NUL.
    std::memcpy(buffer + at, file, file_size + 1);
    return true;
}

// An empty vector is an answer: no wanted group was found through the visible mounts. Nothing is
// returned only where a file could not be read whole or memory ran out. Where both versions are
// found, version 1 comes first.
std::optional<std::vector<CgroupHierarchy>> find_memory_cgroups(const CgroupSources& sources) {
    try {
        const std::optional<WantedGroups> wanted = read_groups(sources);
        if (!wanted) {
            return std::nullopt;
        }
        if (sources.usual_mounts != nullptr) {
            // An engaged but empty vector is returned here as well, so a process with no memory
            // group costs no reading of the mount table.
            if (std::optional<std::vector<CgroupHierarchy>> found =
                    at_usual_mounts(*wanted, sources)) {
                return found;
            }
        }
        const std::optional<std::vector<Mount>> mounts = read_visible_mounts(sources.mountinfo);
        if (!mounts) {
            return std::nullopt;
        }
        std::vector<CgroupHierarchy> found;
        for (const auto& [group, unified] :
             {std::pair{wanted->version1, false}, std::pair{wanted->version2, true}}) {
            if (group) {
                if (std::optional<CgroupHierarchy> hierarchy = find_hierarchy(
                        *mounts, unified, *group, sources.pid, sources.read_use_hierarchy)) {
                    found.push_back(std::move(*hierarchy));
                }
            }
        }
        // Unlike on the route through the usual mounts, a group that cannot be placed is left out
        // and the other one is still reported.
        return found;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
