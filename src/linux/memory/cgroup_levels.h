#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finding the memory cgroups that bound this process, version 1 or 2: its
// own group and each ancestor it can see, as directories of a mounted
// hierarchy. /proc/self/cgroup gives the group's path relative to the
// process's cgroup namespace; /proc/self/mountinfo gives, for each mount of
// a hierarchy, the part of the tree it shows (relative to the same root)
// and where. The group's directory is found through the mount that shows
// it with the most ancestors, among the mounts that are visible: a mount
// hidden by a later one at the same place, or at a directory above it,
// is passed over. Where the namespace's root lies below what is mounted
// (`unshare -C` with the hierarchy not mounted again: the mount's root
// reads /../..), the names between are unknown: the group is the directory
// at that depth whose cgroup.procs lists this process. A group outside
// everything that is mounted cannot be found; neither can an ancestor above
// the topmost mount (a limit there is seen only through version 1's
// hierarchical_memory_limit, or through the pressure it causes).
struct CgroupHierarchy {
    bool unified = false;  // cgroup version 2
    // The topmost level is not the hierarchy's root: a limit may lie above.
    bool has_unseen_ancestors = false;
    // The topmost level is the hierarchy's own root, which takes no limit:
    // its figures need no reading.
    bool top_is_root = false;
    // The own group's directory. Each level is a prefix of it: the own
    // group first, then each ancestor up to the mount point, so that a
    // deep group costs one path, not one a level.
    std::string own_directory;
    std::vector<uint16_t> level_ends;
};

// Level `i`'s directory: 0 is the own group's.
inline std::string_view level_directory(const CgroupHierarchy& hierarchy, size_t i) {
    return {hierarchy.own_directory.data(), hierarchy.level_ends[i]};
}

// Where systems mount each hierarchy's root: version 2 at /sys/fs/cgroup
// (or /sys/fs/cgroup/unified beside version 1), version 1's memory
// hierarchy at /sys/fs/cgroup/memory. The kernel writes the whole mount
// table for each reading of it, the costliest file the guard reads at
// start (docs/memory-guard.md); where the reading thread is in the first
// cgroup namespace, whose paths in /proc/self/cgroup start at each
// hierarchy's root, and a hierarchy's root is there, the group is found
// without it.
struct UsualMounts {
    // Whether `path` lies on a hierarchy of that version (statfs).
    bool (*on_hierarchy)(const char* path, bool unified) = nullptr;
    // Whether the calling thread is in the first cgroup namespace; asked at
    // each lookup, as a thread may leave it at any time.
    bool (*in_first_cgroup_namespace)() = nullptr;
    const char* prefix = "";  // before each place; a faked tree's, in tests
};

// Whether the calling thread is in the first cgroup namespace, whose paths
// are the whole tree's. /proc/self/cgroup gives the paths of the namespace
// of the thread that reads it, which need not be the process's first
// thread's (/proc/self/ns/cgroup).
bool in_first_cgroup_namespace();
// Whether `path` lies on a cgroup hierarchy of that version.
bool on_cgroup_hierarchy(const char* path, bool unified);

struct CgroupSources {
    const char* proc_self_cgroup = "/proc/self/cgroup";
    const char* mountinfo = "/proc/self/mountinfo";
    long pid = 0;  // as this process's pid namespace shows it
    bool read_use_hierarchy = true;
    // /proc/self/cgroup's text, where it has just been read whole: it is
    // not read again.
    std::optional<std::string_view> membership = std::nullopt;
    // Where set, each hierarchy is looked for there first; the mount table
    // is read only where one is not found so.
    const UsualMounts* usual_mounts = nullptr;
};

// Whether the kernel may be older than 5.11, the last to let version 1's
// use_hierarchy be 0: only there is it read.
bool kernel_may_unshare_hierarchies();

// The hierarchies that hold this process's memory cgroups, or nothing
// where either file could not be read whole, which leaves the question
// open. Version 1's levels stop below an ancestor whose use_hierarchy is 0
// (kernels before 5.11): it neither binds its children nor counts them.
std::optional<std::vector<CgroupHierarchy>> find_memory_cgroups(const CgroupSources& sources);

// `level`'s directory with "/" and `file` after it, in `buffer`; false
// where it would not fit a path.
bool level_file_path(std::string_view level, const char* file, char (&buffer)[PATH_MAX]);

// Whether the process is in the first pid namespace. Version 1's
// cgroup.procs leaves out the processes the reader's pid namespace does not
// show; version 2's lists each as 0.
bool in_first_pid_namespace();

// Whether `pid` is the only process in `directory` and every group below
// it, by their cgroup.procs; false where one could not be read whole, or
// there are more than max_groups_below_checked groups.
bool only_process_at_or_below(std::string_view directory, long pid);
constexpr int max_groups_below_checked = 64;

// The most levels a hierarchy is followed up, and the most directories
// looked into to find a group whose path is not known.
constexpr size_t max_cgroup_levels = 256;
constexpr int max_directories_searched = 4096;
