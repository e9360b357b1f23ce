#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

// A memory cgroup of the test's own for one run of a program, with a limit
// on the group itself or only on a parent group made for it: version 1 or
// 2, whichever this machine has mounted with the memory controller.
class MemoryCgroup {
public:
    MemoryCgroup(int64_t limit_bytes, bool limit_on_parent);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Why no group could be made ("skip: ..."), or "".
    const std::string& skipped() const { return skipped_; }

    // Moves the calling process into the group: for a forked child, before
    // it executes the program, so that nothing else is counted in it.
    std::string join() const;

    // The group the program runs in, and its parent made for it ("" where
    // the limit is on the group itself); whether the hierarchy is version 2.
    const std::string& group() const { return group_; }
    const std::string& parent() const { return parent_; }
    bool unified() const { return unified_; }
    // The limit file of `directory`, as this hierarchy names it.
    std::string limit_file(const std::string& directory) const;

private:
    std::string skipped_;
    std::string parent_;  // the group that holds the limit, or ""
    std::string group_;   // the group the program runs in
    bool unified_ = false;
};

// A cpu cgroup of the test's own, whose tasks may run for `quota_us` in
// each `period_us`: version 1's cpu controller or version 2's cpu.max.
class CpuQuotaCgroup {
public:
    CpuQuotaCgroup(int quota_us, int period_us);
    ~CpuQuotaCgroup();
    CpuQuotaCgroup(const CpuQuotaCgroup&) = delete;
    CpuQuotaCgroup& operator=(const CpuQuotaCgroup&) = delete;

    const std::string& skipped() const { return skipped_; }
    const std::string& group() const { return group_; }

private:
    std::string skipped_;
    std::string group_;
};

// Moves the calling process into the group at `directory`.
std::string join_group(const std::string& directory);

// A cgroup (or /proc) file's whole text, and a write of one.
std::string read_cgroup_file(const std::string& path);
bool write_cgroup_file(const std::string& path, std::string_view text);
