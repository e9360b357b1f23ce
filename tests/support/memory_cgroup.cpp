/*
 * Makes short-lived memory and cpu control groups under whichever hierarchy is mounted, and
 * removes them on destruction. Both constructors go through make_group, which finds the hierarchy
 * and creates a directory, and then write the limit in that version's files. A failure is kept as
 * text in skipped_ instead of thrown, so a caller reads skipped() before it joins the group.
 */
#include "memory_cgroup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

// The stream buffers the text, so a value the kernel rejects may only show as a failure once the
// file is closed.
bool write_cgroup_file(const std::string& path, std::string_view text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
}

// A file that cannot be opened gives an empty string, the same as an empty one.
std::string read_cgroup_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

struct Hierarchy {
    std::string root;
    bool unified = false;
};

// The mount point of the hierarchy of `controller`, version 1 first.
Hierarchy find_hierarchy(const std::string& controller) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    Hierarchy unified;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        // A varying number of optional fields stands before the dash, so the type and options are
        // counted from it. In "36 35 98:0 / /sys/fs/cgroup/memory rw shared:1 - cgroup cgroup
        // rw,memory" the dash is word 7, the type word 8, the options word 10 and the mount point
        // word 4.
        size_t dash = 0;
        while (dash < words.size() && words[dash] != "-") {
            ++dash;
        }
        if (words.size() < 5 || dash + 3 >= words.size()) {
            continue;
        }
        const std::string& type = words[dash + 1];
        // The added commas make the match a whole option: cpu is not found in cpuset or cpuacct.
        const std::string options = "," + words[dash + 3] + ",";
        if (type == "cgroup" && options.find("," + controller + ",") != std::string::npos) {
            return {words[4], false};
        }
        // Only remembered, since a version 1 mount further down still takes precedence.
        if (type == "cgroup2" && unified.root.empty()) {
            unified = {words[4], true};
        }
    }
    if (!unified.root.empty() &&
        read_cgroup_file(unified.root + "/cgroup.controllers").find(controller) !=
            std::string::npos) {
        // Groups below the root get the controller only where it is enabled.
        (void)write_cgroup_file(unified.root + "/cgroup.subtree_control", "+" + controller);
        return unified;
    }
    return {};
}

// A fresh group of the test's own in the hierarchy of `controller`: its
// directory, or "" with why not in `skipped`.
std::string make_group(const std::string& controller, Hierarchy& hierarchy, std::string& skipped) {
    // Together with the process id this gives each group in a run its own name, such as
    // handle-probe-test-812-1 and then -2.
    static int made = 0;
    hierarchy = find_hierarchy(controller);
    if (hierarchy.root.empty()) {
        skipped = "skip: no " + controller + " cgroup hierarchy is mounted";
        return "";
    }
    std::string name = hierarchy.root + "/handle-probe-test-" + std::to_string(getpid()) + "-" +
                       std::to_string(++made);
    if (mkdir(name.c_str(), 0755) != 0) {
        skipped = "skip: cannot make a " + controller + " cgroup: " + std::strerror(errno);
        return "";
    }
    return name;
}

}  // namespace

MemoryCgroup::MemoryCgroup(int64_t limit_bytes, bool limit_on_parent) {
    Hierarchy hierarchy;
    const std::string name = make_group("memory", hierarchy, skipped_);
    if (name.empty()) {
        return;
    }
    // Set before the limit is written, so the destructor removes the directory even when a later
    // step fails.
    group_ = name;
    unified_ = hierarchy.unified;
    if (limit_on_parent) {
        parent_ = name;
        group_ = name + "/run";
        if (mkdir(group_.c_str(), 0755) != 0) {
            skipped_ = "skip: cannot make a child group: " + std::string(std::strerror(errno));
            // The child was not made, so only the parent is left for the destructor to remove.
            group_.clear();
            return;
        }
    }
    const std::string& limited = limit_on_parent ? parent_ : group_;
    const std::string limit_file =
        limited + (hierarchy.unified ? "/memory.max" : "/memory.limit_in_bytes");
    if (!write_cgroup_file(limit_file, std::to_string(limit_bytes))) {
        skipped_ = "skip: cannot set " + limit_file;
    }
    if (hierarchy.unified) {
        // No swap, so that the limit ends the run instead of slowing it.
        (void)write_cgroup_file(limited + "/memory.swap.max", "0");
    }
}

namespace {

// Removes a group, once what a case left running in it (a helper process
// ended by its parent's exit) has gone: killed, and given up to 2 s.
void remove_group(const std::string& group) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // EBUSY means that tasks or child groups remain, which is worth another try. Any other
        // error would not pass with waiting. The 200 attempts, 10 ms apart, make up the 2 s.
        if (rmdir(group.c_str()) == 0 || errno != EBUSY) {
            return;
        }
        // Read anew on each attempt, to catch processes started since the last one.
        std::ifstream procs(group + "/cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) {
            (void)kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// The child group goes first, because a group that still has one cannot be removed.
MemoryCgroup::~MemoryCgroup() {
    if (!group_.empty()) {
        remove_group(group_);
    }
    if (!parent_.empty()) {
        remove_group(parent_);
    }
}

CpuQuotaCgroup::CpuQuotaCgroup(int quota_us, int period_us) {
    Hierarchy hierarchy;
    const std::string name = make_group("cpu", hierarchy, skipped_);
    if (name.empty()) {
        return;
    }
    group_ = name;
    // Version 2 takes both figures in one write: "50000 100000" allows half a processor. Version 1
    // has a file for each, and the quota is written only if the period was accepted.
    const bool set =
        hierarchy.unified
            ? write_cgroup_file(name + "/cpu.max",
                                std::to_string(quota_us) + " " + std::to_string(period_us))
            : write_cgroup_file(name + "/cpu.cfs_period_us", std::to_string(period_us)) &&
                  write_cgroup_file(name + "/cpu.cfs_quota_us", std::to_string(quota_us));
    if (!set) {
        skipped_ = "skip: cannot set the cpu quota of " + name;
    }
}

// One attempt with no killing or waiting, so the group's tasks must have ended by now.
CpuQuotaCgroup::~CpuQuotaCgroup() {
    if (!group_.empty()) {
        (void)rmdir(group_.c_str());
    }
}

std::string MemoryCgroup::join() const {
    return join_group(group_);
}

std::string MemoryCgroup::limit_file(const std::string& directory) const {
    return directory + (unified_ ? "/memory.max" : "/memory.limit_in_bytes");
}

std::string join_group(const std::string& directory) {
    // The kernel takes 0 here as the process doing the writing.
    if (!write_cgroup_file(directory + "/cgroup.procs", "0")) {
        return "cannot join " + directory;
    }
    return "";
}
