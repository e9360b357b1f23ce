// The probe's own decisions, against the scripted stand-in for the platform.

#include "probe.h"
#include "scripted_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

PlatformCall mutex_call() {
    return {"CreateMutexA", "null 0 null"};
}

PlatformCall file_call() {
    return {"CreateFileA", "\"a.txt\" 0xc0000000 0x7 null 0x1 0x80 null"};
}

struct ProbeRun {
    int status;
    std::string report;
};

ProbeRun run_scripted(const PlatformScript& script, int32_t max_mutexes = INT32_MAX) {
    reset_platform(script);
    TempDir dir;
    const std::filesystem::path report_path = dir / "report";
    (void)std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int report_fd = open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(report_fd, STDOUT_FILENO);
    close(report_fd);
    const int status = run_probe(max_mutexes);
    (void)std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    return {status, read_file(report_path)};
}

std::string count_lines(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
        lines += std::to_string(i) + "\n";
    }
    return lines;
}

std::vector<PlatformCall> mutex_calls(int n) {
    return std::vector<PlatformCall>(static_cast<size_t>(n), mutex_call());
}

struct MutexCase {
    int mutexes;
};

std::ostream& operator<<(std::ostream& out, const MutexCase& c) {
    return out << c.mutexes << " mutexes";
}

class ProbeMutexCount : public ::testing::TestWithParam<MutexCase> {};

TEST_P(ProbeMutexCount, ReportsEveryCountThenTheTotal) {
    const int n = GetParam().mutexes;
    PlatformScript script;
    script.mutexes_before_refusal = n;
    script.file_creation_succeeds = false;
    script.file_error = ERROR_NO_SYSTEM_RESOURCES;

    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, count_lines(n) + "failed: " + std::to_string(n) + "\ninvalid: 1450\n");
    // One creation per count line, plus the refused one; then the file.
    std::vector<PlatformCall> expected = mutex_calls(n + 1);
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    EXPECT_EQ(platform_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, ProbeMutexCount,
                         ::testing::Values(MutexCase{0}, MutexCase{1}, MutexCase{2},
                                           MutexCase{1000}));

TEST(Probe, CreatedFileIsReportedThenClosedThenDeletedByName) {
    PlatformScript script;
    script.mutexes_before_refusal = 3;
    script.file_creation_succeeds = true;

    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, "0\n1\n2\nfailed: 3\nvalid\n");
    std::vector<PlatformCall> expected = mutex_calls(4);
    expected.push_back(file_call());
    expected.push_back({"CloseHandle", "0x1234"});
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    EXPECT_EQ(platform_calls(), expected);
}

struct FileErrorCase {
    DWORD error;
    const char* line;
};

std::ostream& operator<<(std::ostream& out, const FileErrorCase& c) {
    return out << "error " << c.error;
}

class ProbeFileRefused : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(ProbeFileRefused, ReportsTheErrorAndTouchesNothing) {
    PlatformScript script;
    script.mutexes_before_refusal = 1;
    script.file_creation_succeeds = false;
    script.file_error = GetParam().error;

    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, std::string("0\nfailed: 1\n") + GetParam().line);
    // The error is fetched straight after the failure, and nothing is
    // closed or deleted.
    std::vector<PlatformCall> expected = mutex_calls(2);
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    EXPECT_EQ(platform_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Errors, ProbeFileRefused,
                         ::testing::Values(FileErrorCase{ERROR_FILE_EXISTS, "invalid: 80\n"},
                                           FileErrorCase{ERROR_ACCESS_DENIED, "invalid: 5\n"},
                                           FileErrorCase{0, "invalid: 0\n"},
                                           // Written unsigned, never as a negative number.
                                           FileErrorCase{0xFFFFFFFFu, "invalid: 4294967295\n"}));

TEST(Probe, StopsAtTheCountLimitInsteadOfOverflowing) {
    PlatformScript script;
    script.mutexes_before_refusal = 100;  // the platform would give more
    script.file_creation_succeeds = true;

    const ProbeRun run = run_scripted(script, 3);

    EXPECT_EQ(run.report, "0\n1\n2\nfailed: 3\nvalid\n");
    // No creation is attempted past the limit: every handle made is counted.
    std::vector<PlatformCall> expected = mutex_calls(3);
    expected.push_back(file_call());
    expected.push_back({"CloseHandle", "0x1234"});
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    EXPECT_EQ(platform_calls(), expected);
}

}  // namespace
