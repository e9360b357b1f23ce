// The probe on the real Linux layer, with the table full, when something
// else takes the name "a.txt" in the instant after the layer has removed the
// file it made to ask the file system. The program is linked with
// --wrap=unlink, so that the layer's own unlink can be followed by a
// stranger's creation.

#include "probe.h"
#include "support/child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

// The C library's unlink, by the linker's name for it; __wrap_unlink below
// stands in for every call the program's own objects make.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_unlink(const char* name);

namespace {

// What the stranger puts at the name: a mode for mknodat, which takes no
// descriptor, and the table is full by then. 0 for nothing.
mode_t stranger_mode = 0;
// What making it met, for the test to tell.
int stranger_errno = 0;

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap_unlink(const char* name) {
    const int result = __real_unlink(name);
    if (result == 0 && stranger_mode != 0 && std::strcmp(name, "a.txt") == 0) {
        const mode_t mode = stranger_mode;
        stranger_mode = 0;
        if (mknodat(AT_FDCWD, name, mode | 0644, S_ISCHR(mode) ? makedev(1, 3) : 0) != 0) {
            stranger_errno = errno;
        }
    }
    return result;
}

namespace {

struct StrangerCase {
    const char* name;
    mode_t mode;
    bool deleted;
};

std::ostream& operator<<(std::ostream& out, const StrangerCase& c) {
    return out << c.name;
}

class ProbeOnLayer : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(ProbeOnLayer, DeletesOnlyAnEmptyFileFoundAfterTheRefusal) {
    const StrangerCase& c = GetParam();
    TempDir dir;
    const std::string report_path = (dir / "report").string();
    const std::string work = (dir / "work").string();
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);

    const std::string failure = run_in_child([&]() -> std::string {
        (void)alarm(30);  // a hang is a failure, not a stuck suite
        if (chdir(work.c_str()) != 0) {
            return std::string("chdir: ") + std::strerror(errno);
        }
        (void)fflush(stdout);
        const int report = open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (report < 0 || dup2(report, STDOUT_FILENO) != STDOUT_FILENO) {
            return "cannot send the report to a file";
        }
        close(report);
        constexpr rlim_t limit = 16;
        const rlimit small{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &small) != 0) {
            return "setrlimit failed";
        }
        stranger_mode = c.mode;
        (void)run_probe();
        (void)fflush(stdout);
        if (stranger_mode != 0) {
            return "the layer never removed a file of its own";
        }
        if (stranger_errno == EPERM && S_ISCHR(c.mode)) {
            return "skip: no device node may be made here";
        }
        if (stranger_errno != 0) {
            return std::string("cannot make the stranger's entry: ") +
                   std::strerror(stranger_errno);
        }
        struct stat entry {};
        const bool there = lstat("a.txt", &entry) == 0;
        if (there == c.deleted) {
            return there ? "the empty file was left" : "the stranger's entry was deleted";
        }
        if (there && (entry.st_mode & S_IFMT) != (c.mode & S_IFMT)) {
            return "a.txt changed its kind";
        }
        return "";
    });
    if (failure.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(failure, "");
    const std::string report = read_file(report_path);
    const std::string last_line = "\ninvalid: 1450\n";
    ASSERT_GE(report.size(), last_line.size()) << report;
    EXPECT_EQ(report.substr(report.size() - last_line.size()), last_line);
}

INSTANTIATE_TEST_SUITE_P(Strangers, ProbeOnLayer,
                         ::testing::Values(
                             // Cannot be told from the file the creation would have made: deleted.
                             StrangerCase{"EmptyFile", S_IFREG, true},
                             // No file at all: left alone.
                             StrangerCase{"Fifo", S_IFIFO, false},
                             StrangerCase{"UnixSocket", S_IFSOCK, false},
                             StrangerCase{"DeviceNode", S_IFCHR, false}),
                         [](const ::testing::TestParamInfo<StrangerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
