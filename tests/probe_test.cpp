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

// Expected record of one mutex creation. The arguments are text and the tests compare whole call
// lists for equality, so a changed argument in the probe shows up as a mismatch here.
PlatformCall mutex_call() {
    return {"CreateMutexA", "null 0 null"};
}

// The 0x1 and 0x80 are the CREATE_NEW and FILE_ATTRIBUTE_NORMAL that the attribute cases further
// down rely on: which files count as the probe's own follows from these two arguments.
PlatformCall file_call() {
    return {"CreateFileA", "\"a.txt\" 0xc0000000 0x7 null 0x1 0x80 null"};
}

// Used by itself for the second look, after a 1450. No GetLastError follows that one, because
// whatever the reason it fails, there is nothing to delete.
PlatformCall attributes_call() {
    return {"GetFileAttributesExA", "\"a.txt\" 0 out"};
}

// Straight before the creation: is the name free? It is, when the look
// fails with ERROR_FILE_NOT_FOUND.
std::vector<PlatformCall> look_at_free_name() {
    // The error has to be fetched here because a failed look alone does not prove the name free;
    // an unreadable entry fails too. This pair therefore fits just the runs whose script leaves
    // the name free at the start.
    return {attributes_call(), {"GetLastError", ""}};
}

void append(std::vector<PlatformCall>& calls, const std::vector<PlatformCall>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
}

// What one run gave back: the return value of run_probe and all it wrote to standard output. The
// platform calls are not in here; tests read them from platform_calls() afterwards.
struct ProbeRun {
    int status;
    std::string report;
};

// Loads the script, points descriptor 1 at a file while the probe runs, then puts it back and
// returns the file's text. Working on the descriptor catches output however the probe writes it.
// The default limit of INT32_MAX is far above any scripted count, so the script's refusal ends the
// mutex loop unless a test passes a smaller limit.
ProbeRun run_scripted(const PlatformScript& script, int32_t max_mutexes = INT32_MAX) {
    reset_platform(script);
    TempDir dir;
    const std::filesystem::path report_path = dir / "report";
    (void)std::fflush(stdout);
    // The flush above comes first so that text the test framework still has buffered goes to the
    // real output and not into the report. This copy is the way back to that output.
    const int saved_stdout = dup(STDOUT_FILENO);
    const int report_fd = open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(report_fd, STDOUT_FILENO);
    close(report_fd);
    const int status = run_probe(max_mutexes);
    (void)std::fflush(stdout);
    // Restoring has to wait for the flush above; otherwise whatever the probe left in the stdio
    // buffer would land on the real output and be missing from the report.
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    // The report is read while dir still exists, since locals are destroyed after the return value
    // is built.
    return {status, read_file(report_path)};
}

// The counts start at zero, so n lines end with n - 1: 3 gives "0\n1\n2\n", and 0 gives an empty
// string.
std::string count_lines(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
        lines += std::to_string(i) + "\n";
    }
    return lines;
}

// Callers pass the number of attempts, not of mutexes obtained: n + 1 when the run ends in a
// refusal, and just n when the count limit ends it.
std::vector<PlatformCall> mutex_calls(int n) {
    return std::vector<PlatformCall>(static_cast<size_t>(n), mutex_call());
}

struct MutexCase {
    int mutexes;
};

// Lets GoogleTest print a failing parameter as, say, "2 mutexes" instead of raw bytes. It sits in
// the same namespace as the struct so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const MutexCase& c) {
    return out << c.mutexes << " mutexes";
}

class ProbeMutexCount : public ::testing::TestWithParam<MutexCase> {};

// With n = 2 the report is "0\n1\nfailed: 2\ninvalid: 1450\n" and eight calls are expected: three
// mutex creations, two for the first look, the file creation, its GetLastError and the second
// look.
TEST_P(ProbeMutexCount, ReportsEveryCountThenTheTotal) {
    const int n = GetParam().mutexes;
    PlatformScript script;
    script.mutexes_before_refusal = n;
    script.file_creation_succeeds = false;
    script.file_error = ERROR_NO_SYSTEM_RESOURCES;

    const ProbeRun run = run_scripted(script);

    // Being refused is a result to report, not a failure of the probe, so the status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, count_lines(n) + "failed: " + std::to_string(n) + "\ninvalid: 1450\n");
    // One creation per count line, plus the refused one; then the file,
    // with a look at the name before and, after the 1450, one after: the
    // scripted platform leaves nothing there, so nothing is deleted.
    std::vector<PlatformCall> expected = mutex_calls(n + 1);
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    expected.push_back(attributes_call());
    EXPECT_EQ(platform_calls(), expected);
}

// Zero covers a refusal at the very first creation, where no count line is written and the report
// opens with "failed: 0".
INSTANTIATE_TEST_SUITE_P(Counts, ProbeMutexCount,
                         ::testing::Values(MutexCase{0}, MutexCase{1}, MutexCase{2},
                                           MutexCase{1000}));

// On success no error is fetched after the creation and there is no second look at the name. The
// one handle closed is the file's, 0x1234; the three mutex handles do not appear in the expected
// calls.
TEST(Probe, CreatedFileIsReportedThenClosedThenDeletedByName) {
    PlatformScript script;
    script.mutexes_before_refusal = 3;
    script.file_creation_succeeds = true;

    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, "0\n1\n2\nfailed: 3\nvalid\n");
    std::vector<PlatformCall> expected = mutex_calls(4);
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"CloseHandle", "0x1234"});
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    EXPECT_EQ(platform_calls(), expected);
}

// The line is the whole end of the report, newline included, so anything written after it also
// fails the comparison.
struct FileErrorCase {
    DWORD error;
    const char* line;
};

std::ostream& operator<<(std::ostream& out, const FileErrorCase& c) {
    return out << "error " << c.error;
}

class ProbeFileRefused : public ::testing::TestWithParam<FileErrorCase> {};

// Any error other than 1450 must end the calls at GetLastError, without the second look. For error
// 5 that makes six calls, and the report reads "0\nfailed: 1\ninvalid: 5\n".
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
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    EXPECT_EQ(platform_calls(), expected);
}

// The case with error 0 shows that a refusal is recognised by the creation's result and not by the
// code: it is still reported as invalid, and no handle is closed.
INSTANTIATE_TEST_SUITE_P(Errors, ProbeFileRefused,
                         ::testing::Values(FileErrorCase{ERROR_FILE_EXISTS, "invalid: 80\n"},
                                           FileErrorCase{ERROR_ACCESS_DENIED, "invalid: 5\n"},
                                           FileErrorCase{0, "invalid: 0\n"},
                                           // Written unsigned, never as a negative number.
                                           FileErrorCase{0xFFFFFFFFu, "invalid: 4294967295\n"}));

// The report is the same as after a real refusal at three; what differs is the call list, with
// three creations here where a refusal needs a fourth.
TEST(Probe, StopsAtTheCountLimitInsteadOfOverflowing) {
    PlatformScript script;
    script.mutexes_before_refusal = 100;  // the platform would give more
    script.file_creation_succeeds = true;

    const ProbeRun run = run_scripted(script, 3);

    EXPECT_EQ(run.report, "0\n1\n2\nfailed: 3\nvalid\n");
    // No creation is attempted past the limit: every handle made is counted.
    std::vector<PlatformCall> expected = mutex_calls(3);
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"CloseHandle", "0x1234"});
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    EXPECT_EQ(platform_calls(), expected);
}

// --- After a refusal with 1450: the file the creation left ----------------

struct LeftFileCase {
    // Also serves as the GoogleTest case name, so it must be unique and made of letters and
    // digits.
    const char* situation;
    Entry before;
    DWORD error;
    Entry after;
    bool deleted;
};

std::ostream& operator<<(std::ostream& out, const LeftFileCase& c) {
    return out << c.situation;
}

// Runs the probe to a refusal after three mutexes and checks that the file
// left at the name was deleted, or left alone, as `deleted` says.
void expect_left_file_handled(const PlatformScript& script, bool deleted) {
    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.status, 0);
    const std::string before_last_line = "0\n1\n2\nfailed: 3\n";
    EXPECT_EQ(run.report,
              before_last_line + "invalid: " + std::to_string(script.file_error) + "\n");
    const std::vector<PlatformCall>& calls = platform_calls();
    // Calls differ among the cases that keep the file, for instance whether a second look happens,
    // so this branch checks just that neither a close nor a deletion took place. A mutex given up
    // for a file that stays would fail here too.
    if (!deleted) {
        for (const PlatformCall& call : calls) {
            EXPECT_NE(call.operation, "CloseHandle");
            EXPECT_NE(call.operation, "DeleteFileA");
        }
        return;
    }
    // The last mutex made gives its slot back, then the file goes by name,
    // both before the last line is written.
    std::vector<PlatformCall> expected = mutex_calls(4);
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    expected.push_back(attributes_call());
    expected.push_back({"CloseHandle", "0xc"});
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    // Must be an ASSERT: it leaves the function on a mismatch, and the loop below depends on the
    // size, as calls.size() - 2 would wrap round for a list shorter than two.
    ASSERT_EQ(calls, expected);
    for (size_t i = calls.size() - 2; i < calls.size(); ++i) {
        // The text before the last line is 16 bytes, 6 for the counts and 10 for "failed: 3\n", so
        // both calls must have recorded 16. Had the 14 bytes of "invalid: 1450\n" gone out first,
        // they would show 30.
        EXPECT_EQ(calls[i].report_bytes, static_cast<long long>(before_last_line.size()))
            << calls[i].operation << " came after the last line was written";
    }
}

class ProbeFileLeftByRefusal : public ::testing::TestWithParam<LeftFileCase> {};

// Deletion needs three things together: a free name before, error 1450, and an empty plain file
// after. Each case that keeps the file breaks one of them.
TEST_P(ProbeFileLeftByRefusal, IsDeletedOnlyWhenThisRunMadeIt) {
    const LeftFileCase& c = GetParam();
    PlatformScript script;
    script.mutexes_before_refusal = 3;
    script.file_creation_succeeds = false;
    script.file_error = c.error;
    script.file_before = c.before;
    script.file_after_refusal = c.after;
    expect_left_file_handled(script, c.deleted);
}

// The 4 GiB case guards the size check: that size has all its low 32 bits zero, so a probe looking
// at the low half alone would take the file for empty and delete it.
INSTANTIATE_TEST_SUITE_P(
    Situations, ProbeFileLeftByRefusal,
    ::testing::Values(
        LeftFileCase{"FreeNameThenEmptyFile", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES,
                     Entry::empty_file, true},
        LeftFileCase{"NameTakenBefore", Entry::empty_file, ERROR_NO_SYSTEM_RESOURCES,
                     Entry::empty_file, false},
        // Not found is the only answer that says the name was free.
        LeftFileCase{"NameUnreadableBefore", Entry::unreadable, ERROR_NO_SYSTEM_RESOURCES,
                     Entry::empty_file, false},
        LeftFileCase{"FileExists", Entry::nothing, ERROR_FILE_EXISTS, Entry::empty_file, false},
        LeftFileCase{"OutOfMemory", Entry::nothing, ERROR_NOT_ENOUGH_MEMORY, Entry::empty_file,
                     false},
        LeftFileCase{"AccessDenied", Entry::nothing, ERROR_ACCESS_DENIED, Entry::empty_file, false},
        LeftFileCase{"FileWithData", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES,
                     Entry::file_with_data, false},
        LeftFileCase{"FileOf4GiB", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES, Entry::file_of_4_gib,
                     false},
        LeftFileCase{"Directory", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES, Entry::directory,
                     false},
        LeftFileCase{"Link", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES, Entry::link, false},
        LeftFileCase{"UnreadableAfter", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES,
                     Entry::unreadable, false},
        // What the Linux layer does: it refuses without making anything.
        LeftFileCase{"NothingMade", Entry::nothing, ERROR_NO_SYSTEM_RESOURCES, Entry::nothing,
                     false}),
    [](const ::testing::TestParamInfo<LeftFileCase>& info) {
        return std::string(info.param.situation);
    });

// --- After a refusal with 1450: the attributes of the empty file there -----

struct AttributesCase {
    const char* name;
    DWORD attributes;
    bool deleted;
};

std::ostream& operator<<(std::ostream& out, const AttributesCase& c) {
    return out << c.name;
}

class ProbeFileAttributesAfterRefusal : public ::testing::TestWithParam<AttributesCase> {};

// Only what CREATE_NEW with FILE_ATTRIBUTE_NORMAL could have made is taken
// for the probe's own file; any other attribute means someone else's.
TEST_P(ProbeFileAttributesAfterRefusal, DecideWhetherTheEmptyFileIsDeleted) {
    // Everything but the attributes is set as in the case that deletes, so the attribute value
    // alone decides the outcome. The entry before the creation keeps its default, which has to
    // mean a free name.
    PlatformScript script;
    script.mutexes_before_refusal = 3;
    script.file_creation_succeeds = false;
    script.file_error = ERROR_NO_SYSTEM_RESOURCES;
    script.file_after_refusal = Entry::empty_file;
    script.file_attributes = GetParam().attributes;
    expect_left_file_handled(script, GetParam().deleted);
}

// Base value for most cases. As archive alone leads to deletion, a case such as archive with
// hidden that keeps the file proves that the added bit made the difference.
constexpr DWORD archive = FILE_ATTRIBUTE_ARCHIVE;

// The accepted bits form a closed list, and the last case holds the probe to it: a test for known
// bad bits would let 0x80000000 through and delete the file. A newly accepted attribute needs its
// own case here.
INSTANTIATE_TEST_SUITE_P(
    Attributes, ProbeFileAttributesAfterRefusal,
    ::testing::Values(
        // What the creation gives, and what a new file takes from its directory.
        AttributesCase{"Normal", FILE_ATTRIBUTE_NORMAL, true},
        AttributesCase{"Archive", archive, true},
        AttributesCase{"Compressed", archive | FILE_ATTRIBUTE_COMPRESSED, true},
        AttributesCase{"Encrypted", archive | FILE_ATTRIBUTE_ENCRYPTED, true},
        AttributesCase{"NotContentIndexed", archive | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true},
        AttributesCase{"IntegrityStream", archive | FILE_ATTRIBUTE_INTEGRITY_STREAM, true},
        AttributesCase{"NoScrubData", archive | FILE_ATTRIBUTE_NO_SCRUB_DATA, true},
        AttributesCase{"EveryInheritedOne",
                       archive | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_INTEGRITY_STREAM |
                           FILE_ATTRIBUTE_NO_SCRUB_DATA,
                       true},
        // What this creation could not have given.
        AttributesCase{"ReadOnly", archive | FILE_ATTRIBUTE_READONLY, false},
        AttributesCase{"ReadOnlyAlone", FILE_ATTRIBUTE_READONLY, false},
        AttributesCase{"Hidden", archive | FILE_ATTRIBUTE_HIDDEN, false},
        AttributesCase{"System", archive | FILE_ATTRIBUTE_SYSTEM, false},
        AttributesCase{"Device", FILE_ATTRIBUTE_DEVICE, false},
        AttributesCase{"Temporary", archive | FILE_ATTRIBUTE_TEMPORARY, false},
        AttributesCase{"Sparse", archive | FILE_ATTRIBUTE_SPARSE_FILE, false},
        AttributesCase{"ReparsePoint", archive | FILE_ATTRIBUTE_REPARSE_POINT, false},
        AttributesCase{"Offline", archive | FILE_ATTRIBUTE_OFFLINE, false},
        AttributesCase{"Virtual", FILE_ATTRIBUTE_VIRTUAL, false},
        AttributesCase{"RecallOnOpen", archive | FILE_ATTRIBUTE_RECALL_ON_OPEN, false},
        AttributesCase{"RecallOnDataAccess", archive | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, false},
        AttributesCase{"Pinned", archive | FILE_ATTRIBUTE_PINNED, false},
        AttributesCase{"Unpinned", archive | FILE_ATTRIBUTE_UNPINNED, false},
        // One attribute beyond what the system uses today.
        AttributesCase{"Unknown", archive | 0x80000000u, false}),
    [](const ::testing::TestParamInfo<AttributesCase>& info) {
        return std::string(info.param.name);
    });

// Elsewhere the deletion is preceded by closing the last mutex. Here the first creation was
// refused, so there is no handle to give back, and DeleteFileA must follow the second look
// directly, with no CloseHandle on an empty slot.
TEST(Probe, WithNoMutexHeldDeletesTheLeftFileWithoutClosingAnything) {
    PlatformScript script;
    script.mutexes_before_refusal = 0;
    script.file_creation_succeeds = false;
    script.file_error = ERROR_NO_SYSTEM_RESOURCES;
    script.file_after_refusal = Entry::empty_file;

    const ProbeRun run = run_scripted(script);

    EXPECT_EQ(run.report, "failed: 0\ninvalid: 1450\n");
    std::vector<PlatformCall> expected = mutex_calls(1);
    append(expected, look_at_free_name());
    expected.push_back(file_call());
    expected.push_back({"GetLastError", ""});
    expected.push_back(attributes_call());
    expected.push_back({"DeleteFileA", "\"a.txt\""});
    EXPECT_EQ(platform_calls(), expected);
}

}  // namespace
