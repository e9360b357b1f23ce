#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

// Where the memory available to this process is read: its memory cgroups,
// version 1 or 2, at its own group and at every ancestor it can see, and
// the host's available memory. Every reader answers nothing where it cannot
// know, and nothing is then refused for it.

struct CgroupLevel {
    std::string directory;
    bool unified;  // cgroup version 2
};

struct ProcessCgroupTexts {
    std::string proc_self_cgroup;  // the text of /proc/self/cgroup
    std::string mountinfo;         // the text of /proc/self/mountinfo
};

// The memory cgroup directories that bound this process, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: its own group first, then
// each ancestor up to the root of the mounted hierarchy. A group whose path
// does not lie under what is mounted (as in a container that mounts only
// its own part of the tree) gives none. Ancestors above what is mounted,
// such as those above a cgroup namespace's root, cannot be seen.
std::vector<CgroupLevel> memory_cgroup_levels(const ProcessCgroupTexts& texts);

// The group's limit less its usage, plus its inactive file pages that need
// no writing back, which the kernel reclaims before it kills (no more than
// its file pages in all, which the lazily updated counts may fall behind),
// less `kept_file_bytes`: the program's own code may be among those pages,
// and what the kernel took of it would have to be read in again, into the
// same group. Nothing where the group has no limit or a file cannot be
// read. Version 2's memory.high is not a limit here: it throttles, it does
// not kill.
std::optional<int64_t> cgroup_level_available(const CgroupLevel& level,
                                              int64_t kept_file_bytes = 0);

// The size of this program's own code, as loaded.
int64_t own_code_bytes();

// What the host keeps out of the probe's reach, so that the rest of the
// system can still allocate while the probe holds its objects: 1/64 of the
// memory, and at least 128 MiB. MemAvailable already leaves out the
// kernel's own reserves.
int64_t host_floor_bytes(int64_t memory_total);

// MemAvailable less the floor, from the text of /proc/meminfo.
std::optional<int64_t> host_available(const std::string& meminfo);

// The least of all the above for this process, or nothing where none of
// them can be read. The groups are found once, at the first call.
std::optional<int64_t> available_memory();
