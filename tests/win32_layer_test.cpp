// The Windows operations over Linux kernel objects, on their own.

#include "handle_fd.h"
#include "last_error.h"
#include "mutex_table.h"
#include "process_setup.h"
#include "standard_streams.h"
#include "support/child.h"
#include "support/mount_namespace.h"
#include "support/seccomp_refusal.h"
#include "support/temp_dir.h"
#include "win32_api.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The creation request that most tests share. The name is used as given, so a relative one depends
// on the working directory. A refusal is INVALID_HANDLE_VALUE, not null, and callers must compare
// with that.
HANDLE create_new(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs `body` with `dir` as the working directory, restoring it after.
class InDirectory {
public:
    // The old directory is opened before the constructor's body changes away from it. A
    // descriptor, unlike a saved path, leads back even if that directory is renamed meanwhile. It
    // takes one slot of the descriptor table for as long as the object lives.
    explicit InDirectory(const fs::path& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (chdir(dir.c_str()) != 0) {
            ADD_FAILURE() << "chdir " << dir << ": " << std::strerror(errno);
        }
    }
    // Tests declare this object after their TempDir, so it is destroyed first: the process has
    // left the directory by the time TempDir deletes it.
    ~InDirectory() {
        if (fchdir(saved_) != 0) {
            ADD_FAILURE() << "cannot return to the previous working directory";
        }
        close(saved_);
    }

private:
    int saved_;
};

// Equal values give an empty string, so results can be joined with + and the sum is empty only
// when every check held. For example, describe("size", 19, 20) gives "size: got 19, want 20; ".
std::string describe(const char* what, long long got, long long want) {
    return got == want ? ""
                       : std::string(what) + ": got " + std::to_string(got) + ", want " +
                             std::to_string(want) + "; ";
}

// Root may write anywhere, so checks of permissions run as nobody.
std::string become_unprivileged() {
    // The user goes last, since changing the groups needs the privilege that setuid gives up. The
    // change cannot be undone, so callers do this in a forked child. A process that is not root is
    // left as it is and counts as a success.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        return std::string("cannot drop privileges: ") + std::strerror(errno);
    }
    return "";
}

// --- CreateFileA with CREATE_NEW -------------------------------------------

TEST(CreateFile, CreatesAnEmptyReadWriteFileThatDeleteRemoves) {
    TempDir dir;
    InDirectory in(dir.path());
    // With a fixed mask the mode checked below does not depend on who runs the test: 0666 without
    // the bits of 022 is 0644.
    const mode_t old_mask = umask(022);

    HANDLE file = create_new("a.txt");
    // Put back before the first ASSERT, which would leave the test early and the mask changed for
    // the tests after it.
    umask(old_mask);

    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(file, nullptr);
    const int fd = fd_from_handle(file);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat info {};
    ASSERT_EQ(stat("a.txt", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    EXPECT_EQ(CloseHandle(file), TRUE);
    // F_GETFD fails on a number that is not open. Nothing between the close and this check opens a
    // file that could take the number again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor stays open after CloseHandle";
    EXPECT_EQ(DeleteFileA("a.txt"), TRUE);
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

TEST(CreateFile, RefusesAnExistingFileAndLeavesItExactlyAsItWas) {
    TempDir dir;
    InDirectory in(dir.path());
    write_file(dir / "a.txt", "someone else's data\n");
    // Both times are set to a moment long past, so that a write, or an open that truncates, would
    // move the modification time to now and show up in the comparison.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "a.txt", times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat("a.txt", &before), 0);

    EXPECT_EQ(create_new("a.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    struct stat after {};
    ASSERT_EQ(stat("a.txt", &after), 0);
    EXPECT_EQ(read_file(dir / "a.txt"), "someone else's data\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The status change time cannot be set by a program and moves with a change to mode, owner,
    // links or data. Comparing it also catches an edit that put the modification time back.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(CreateFile, RefusesADirectoryOfThatName) {
    TempDir dir;
    InDirectory in(dir.path());
    // The kernel's exclusive creation answers EEXIST for whatever kind of entry has the name, so a
    // directory must give the same code as a file does.
    fs::create_directory(dir / "a.txt");

    EXPECT_EQ(create_new("a.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_TRUE(fs::is_directory(dir / "a.txt"));
}

TEST(CreateFile, NeverFollowsASymbolicLink) {
    TempDir dir;
    InDirectory in(dir.path());
    write_file(dir / "existing", "kept\n");
    fs::create_symlink("missing-target", dir / "dangling");
    fs::create_symlink("existing", dir / "live");

    // Following either link would do a different harm: through "dangling" it would create
    // "missing-target", and through "live" it would open "existing". Both names must be refused as
    // taken, and the two checks after the loop look at the targets.
    for (const char* name : {"dangling", "live"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(create_new(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
        EXPECT_TRUE(fs::is_symlink(dir / name));
    }
    EXPECT_FALSE(fs::exists(dir / "missing-target"));
    EXPECT_EQ(read_file(dir / "existing"), "kept\n");
}

TEST(CreateFile, ReportsAccessDeniedInADirectoryThatMayNotBeWritten) {
    TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    // Mode 0555: anyone may list and enter the directory, but no one without root's privilege may
    // add a name. The chdir in the child works, so the refusal comes from the creation itself.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    // mkdtemp makes the directory for its owner alone. Without the search bit for others, the
    // child could not reach `locked` once it runs as nobody, and would fail at chdir.
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);

    // Dropping root is final for a process, so it happens in a child. The child hands its findings
    // back as a string, which is empty when all went well.
    const std::string failure = run_in_child([&]() -> std::string {
        if (std::string failure = become_unprivileged(); !failure.empty()) {
            return failure;
        }
        if (chdir(locked.c_str()) != 0) {
            return std::string("chdir: ") + std::strerror(errno);
        }
        if (create_new("a.txt") != INVALID_HANDLE_VALUE) {
            return "a file was created in a read-only directory";
        }
        return describe("last error", GetLastError(), ERROR_ACCESS_DENIED);
    });
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(fs::exists(locked / "a.txt"));
}

TEST(CreateFile, ReportsPathNotFoundWhenTheWorkingDirectoryWasRemoved) {
    TempDir dir;
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    InDirectory in(gone);
    // The process is inside the directory when it is removed, so its working directory still
    // exists but has no name and takes no new entries. The kernel answers ENOENT, which for a
    // creation means the path and not the file is missing. The destructor of `in` still gets back
    // through its saved descriptor.
    fs::remove(gone);

    EXPECT_EQ(create_new("a.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(CreateFile, RefusesRequestsItDoesNotSupportWithAWindowsCode) {
    TempDir dir;
    InDirectory in(dir.path());
    struct Case {
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    };
    // Each row departs from what create_new passes in just one of access, disposition and flags,
    // so the code returned belongs to that one value.
    const Case cases[] = {
        {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0x40000000u, ERROR_NOT_SUPPORTED},
        {0x10000000u, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateFileA("a.txt", c.access, 0, nullptr, c.disposition, c.flags, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // All the rows use one name, so a file made by a request that was then refused would still be
    // here.
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// --- GetFileAttributesExA ----------------------------------------------------

enum class Kind {
    nothing,
    empty_file,
    file_with_data,
    directory,
    dangling_symlink,
    symlink_to_file,
    symlink_to_directory,
    fifo,
    unix_socket
};

// One row of the table below. `attributes` and `size` are compared only when `error` is
// ERROR_SUCCESS; in the rows for failures they are zero and unused.
struct AttributesCase {
    const char* situation;
    Kind kind;
    const char* name;  // looked up; the entry is made as "a.txt"
    DWORD error;       // ERROR_SUCCESS when it is found
    DWORD attributes;
    DWORD size;
};

// GoogleTest prints the parameter of a failing test through this operator; without it the message
// would show the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const AttributesCase& c) {
    return out << c.situation;
}

// Returns nothing because the ASSERT macros need a void function. A failed one leaves only this
// function: the failure is recorded, but the calling test goes on.
void make_entry(Kind kind, const fs::path& dir) {
    const fs::path path = dir / "a.txt";
    switch (kind) {
        case Kind::nothing: break;
        case Kind::empty_file: write_file(path, ""); break;
        case Kind::file_with_data: write_file(path, "someone else's data\n"); break;
        case Kind::directory: fs::create_directory(path); break;
        case Kind::dangling_symlink: fs::create_symlink("missing-target", path); break;
        case Kind::symlink_to_file:
            // The link's text is relative and is resolved from the link's own directory, so
            // "target" has to be made beside it.
            write_file(dir / "target", "someone else's data\n");
            fs::create_symlink("target", path);
            break;
        case Kind::symlink_to_directory:
            fs::create_directory(dir / "target");
            fs::create_symlink("target", path);
            break;
        case Kind::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case Kind::unix_socket: {
            // The bound name stays when the socket is closed.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a short array of fixed size and strcpy also writes a terminating zero,
            // so the path must be strictly shorter. A long temporary directory path fails here and
            // not by overrunning the array.
            ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
            std::strcpy(address.sun_path, path.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            close(fd);
            break;
        }
    }
}

class FileAttributes : public ::testing::TestWithParam<AttributesCase> {};

TEST_P(FileAttributes, DescribeTheEntryItselfAndFollowNothing) {
    const AttributesCase& c = GetParam();
    TempDir dir;
    InDirectory in(dir.path());
    make_entry(c.kind, dir.path());
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A pattern that a real answer would not leave in place: any field written by a failing call
    // differs from the copy and is caught by the memcmp below.
    std::memset(&data, 0xAB, sizeof data);
    const WIN32_FILE_ATTRIBUTE_DATA untouched = data;

    const BOOL found = GetFileAttributesExA(c.name, GetFileExInfoStandard, &data);

    if (c.error != ERROR_SUCCESS) {
        EXPECT_EQ(found, FALSE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::memcmp(&data, &untouched, sizeof data), 0) << "written on a failure";
        return;
    }
    ASSERT_EQ(found, TRUE);
    EXPECT_EQ(data.dwFileAttributes, c.attributes);
    // The sizes in the table are at most 20 bytes, so the upper half must be zero. The test with a
    // file above 4 GiB covers the other case.
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.nFileSizeLow, c.size);
}

// What every symbolic link reports. A link to a directory adds the directory bit, so the target's
// type shows although the link itself is what is described.
constexpr DWORD link_attributes = FILE_ATTRIBUTE_REPARSE_POINT;

// The 20 is the length of "someone else's data\n", newline included. A link's expected size is 0:
// neither the 20 bytes of the file it leads to nor the 6 that lstat counts for the text "target".
INSTANTIATE_TEST_SUITE_P(
    Entries, FileAttributes,
    ::testing::Values(AttributesCase{"EmptyFile", Kind::empty_file, "a.txt", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_NORMAL, 0},
                      AttributesCase{"FileWithData", Kind::file_with_data, "a.txt", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_NORMAL, 20},
                      AttributesCase{"Directory", Kind::directory, "a.txt", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_DIRECTORY, 0},
                      AttributesCase{"DanglingSymlink", Kind::dangling_symlink, "a.txt",
                                     ERROR_SUCCESS, link_attributes, 0},
                      // The link's own size, not its target's.
                      AttributesCase{"SymlinkToFile", Kind::symlink_to_file, "a.txt", ERROR_SUCCESS,
                                     link_attributes, 0},
                      AttributesCase{"SymlinkToDirectory", Kind::symlink_to_directory, "a.txt",
                                     ERROR_SUCCESS, link_attributes | FILE_ATTRIBUTE_DIRECTORY, 0},
                      // No plain files, as on Windows: found without being
                      // opened, which would block for a FIFO.
                      AttributesCase{"Fifo", Kind::fifo, "a.txt", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_REPARSE_POINT, 0},
                      AttributesCase{"UnixSocket", Kind::unix_socket, "a.txt", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_REPARSE_POINT, 0},
                      AttributesCase{"DeviceNode", Kind::nothing, "/dev/null", ERROR_SUCCESS,
                                     FILE_ATTRIBUTE_REPARSE_POINT, 0},
                      AttributesCase{"Nothing", Kind::nothing, "a.txt", ERROR_FILE_NOT_FOUND, 0, 0},
                      AttributesCase{"MissingDirectoryOnThePath", Kind::nothing, "missing/a.txt",
                                     ERROR_PATH_NOT_FOUND, 0, 0},
                      AttributesCase{"FileOnThePath", Kind::file_with_data, "a.txt/b",
                                     ERROR_PATH_NOT_FOUND, 0, 0}),
    [](const ::testing::TestParamInfo<AttributesCase>& info) {
        // GoogleTest makes this a part of the test's name, so each situation must be unique and
        // made of letters and digits, without spaces.
        return std::string(info.param.situation);
    });

uint64_t filetime_value(const FILETIME& time) {
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. With 1 in the upper half and 3 in the lower, the result is 4294967299.
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

TEST(FileAttributes, GiveTheSizeInTwoHalvesAndTheTimesSince1601) {
    TempDir dir;
    InDirectory in(dir.path());
    { std::ofstream create(dir / "large"); }
    // Sparse: 4 GiB and 3 bytes take no room.
    ASSERT_EQ(truncate("large", (off_t{1} << 32) + 3), 0);
    // The first entry is the access time and the second the modification time. They differ so that
    // swapped fields would show, and the second has a fraction so that its conversion is tested
    // too.
    const struct timespec times[2] = {{0, 0}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, "large", times, 0), 0);
    // Read after utimensat, the last call to change the file's status, so the status change time
    // should be about this moment.
    const int64_t made_at = time(nullptr);

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_EQ(GetFileAttributesExA("large", GetFileExInfoStandard, &data), TRUE);

    // The size is 4294967296 + 3: one whole unit for the upper half and 3 left for the lower. Code
    // that kept only 32 bits would report a file of 3 bytes.
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, 3u);
    // 1970-01-01 is 11644473600 s after 1601-01-01; the unit is 100 ns.
    EXPECT_EQ(filetime_value(data.ftLastAccessTime), 116444736000000000u);
    // 1000000000 s and 11644473600 s make 12644473600 s, or 126444736000000000 units. The
    // 123456789 ns add 1234567 units, and the remaining 89 ns are dropped, not rounded up.
    EXPECT_EQ(filetime_value(data.ftLastWriteTime), 126444736001234567u);
    // No creation time on Linux: the last status change, just now.
    const int64_t created =
        static_cast<int64_t>(filetime_value(data.ftCreationTime) / 10000000) - 11644473600;
    // Both sides are whole seconds taken at slightly different moments, so they may differ by one
    // even on a fast machine. Five seconds leave room for a slow one.
    EXPECT_LE(std::abs(created - made_at), 5);
}

// Declared early for the next test; the definition is with the other tests of a full table.
std::string fill_descriptor_table();

// What the probe relies on: the look takes no descriptor.
TEST(FileAttributes, AnswerWithTheDescriptorTableFull) {
    TempDir dir;
    // Made while descriptors are still free: write_file has to open the file, which could not be
    // done once the table is full.
    write_file(dir / "a.txt", "someone else's data\n");
    const std::string failure = run_in_child([&]() -> std::string {
        if (chdir(dir.path().c_str()) != 0) {
            return std::string("chdir: ") + std::strerror(errno);
        }
        // From here on the child cannot open anything. The lowered limit and the mutexes end with
        // it, so the test program's own table is untouched.
        std::string problems = fill_descriptor_table();
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExA("a.txt", GetFileExInfoStandard, &data) != TRUE) {
            return problems + "an existing file not found, error " + std::to_string(GetLastError());
        }
        problems += describe("size", data.nFileSizeLow, 20);
        problems +=
            describe("found", GetFileAttributesExA("b.txt", GetFileExInfoStandard, &data), FALSE);
        // The lookup of "b.txt" was a statement of its own, so the code read here is surely the
        // one it left. Within a single expression the order of the two calls would not be fixed.
        return problems +
               describe("error for a missing file", GetLastError(), ERROR_FILE_NOT_FOUND);
    });
    EXPECT_EQ(failure, "");
}

TEST(FileAttributes, ReportAccessDeniedBehindADirectoryThatMayNotBeSearched) {
    TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    write_file(locked / "a.txt", "");
    // Mode 0444: the names in the directory can be listed, but nothing can be reached through it
    // without the search bit. Looking at "a.txt" inside it therefore fails with EACCES, although
    // the file exists.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);

    const std::string failure = run_in_child([&]() -> std::string {
        if (std::string failure = become_unprivileged(); !failure.empty()) {
            return failure;
        }
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const std::string name = (locked / "a.txt").string();
        // Kept in a variable so that the call is finished before GetLastError runs. The operands
        // of the + below may be evaluated in either order.
        const BOOL found = GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data);
        return describe("found", found, FALSE) +
               describe("last error", GetLastError(), ERROR_ACCESS_DENIED);
    });
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(failure, "");
}

TEST(FileAttributes, RejectAnotherLevelAndMissingArguments) {
    TempDir dir;
    InDirectory in(dir.path());
    write_file(dir / "a.txt", "");
    WIN32_FILE_ATTRIBUTE_DATA data{};

    // Each of the three calls has one wrong argument and is otherwise valid, so no other fault can
    // account for the refusal.
    EXPECT_EQ(GetFileAttributesExA("a.txt", GetFileExMaxInfoLevel, &data), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetFileAttributesExA(nullptr, GetFileExInfoStandard, &data), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetFileAttributesExA("a.txt", GetFileExInfoStandard, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// --- CreateMutexA, CloseHandle ---------------------------------------------

size_t open_descriptors_below(int limit) {
    // Asks about each number in turn, since F_GETFD fails only where nothing is open. This takes
    // no descriptor itself, so the count is right even with the table full. Descriptors at or
    // above `limit` are not counted.
    size_t count = 0;
    for (int fd = 0; fd < limit; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            ++count;
        }
    }
    return count;
}

// Every mutex: an eventfd of its own, not inherited across exec, and
// non-blocking, so that a write into it can never hang the writer.
std::string check_mutex_descriptor(HANDLE mutex) {
    // Uses only fcntl and readlink, neither of which needs a free descriptor. The creation loop
    // can therefore check even the mutex that took the last slot.
    const int fd = fd_from_handle(mutex);
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
        return "mutex descriptor is inherited across exec; ";
    }
    if (!(fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        return "mutex descriptor blocks; ";
    }
    // readlink does not end its result with a zero. The array starts as zeros and the call is
    // given one byte less than its size, so the text is always terminated.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0 ||
        std::string(target) != "anon_inode:[eventfd]") {
        return "mutex is not an eventfd: " + std::string(target) + "; ";
    }
    return "";
}

// One mutex, in depth: unowned (count 1) and a semaphore, so that one wait
// takes exactly one unit. Needs a free descriptor for /proc.
std::string check_unowned_semaphore(HANDLE mutex) {
    const int fd = fd_from_handle(mutex);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    std::string count;
    while (std::getline(info, line)) {
        if (line.rfind("eventfd-count:", 0) == 0) {
            // 14 is the length of "eventfd-count:". The kernel pads the number with blanks, so the
            // value starts at the first character after it that is neither a space nor a tab.
            count = line.substr(line.find_first_not_of(" \t", 14));
        }
    }
    if (count != "1") {
        return "mutex does not start with count 1 (" + count + "); ";
    }
    // The write raises the count from 1 to 2. A semaphore's read takes one unit and returns 1,
    // while a plain eventfd would return 2 and drop to zero. Afterwards the count is 1 again, as
    // it was before the check.
    uint64_t value = 1;
    if (write(fd, &value, sizeof value) != sizeof value ||
        read(fd, &value, sizeof value) != sizeof value) {
        return "cannot signal and wait on the mutex; ";
    }
    return describe("units taken by one wait", static_cast<long long>(value), 1);
}

TEST(CreateMutex, HoldsRealKernelObjectsUntilTheDescriptorTableIsFull) {
    const std::string failure = run_in_child([]() -> std::string {
        constexpr int limit = 40;
        // Lowering the hard limit as well means that the child cannot raise it again without
        // privilege. The small number keeps the loop short and the expected count exact.
        const rlimit small{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &small) != 0) {
            return "setrlimit failed";
        }
        // Each number below the limit that is not open yet must become a mutex. With three
        // descriptors open at the start, that is 40 - 3 = 37.
        const size_t expected = limit - open_descriptors_below(limit);
        std::string problems;
        size_t created = 0;
        HANDLE last = nullptr;
        while (HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr)) {
            // Only the first mutex gets the deeper check, because that check opens a file in /proc
            // and would fail after the last slot is taken.
            if (created == 0) {
                problems += check_unowned_semaphore(mutex);
            }
            problems += check_mutex_descriptor(mutex);
            last = mutex;
            ++created;
            // More mutexes than the limit has numbers would mean that they are not real
            // descriptors. Stopping here keeps such a fault from looping for ever.
            if (created > static_cast<size_t>(limit)) {
                return "creation never refused";
            }
        }
        problems +=
            describe("created", static_cast<long long>(created), static_cast<long long>(expected));
        problems += describe("error when full", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        // Closing one handle makes room for exactly one more.
        if (CloseHandle(last) != TRUE) {
            problems += "CloseHandle failed; ";
        }
        // The first attempt gets the slot just freed and the second finds the table full again.
        // The results are compared as 1 for a handle and 0 for a refusal.
        problems +=
            describe("created after a close", CreateMutexA(nullptr, FALSE, nullptr) != nullptr, 1);
        problems +=
            describe("created beyond that", CreateMutexA(nullptr, FALSE, nullptr) != nullptr, 0);
        return problems;
    });
    EXPECT_EQ(failure, "");
}

// Where memory is plentiful the memory guard keeps its readings' files
// open. A descriptor limit lowered while the program runs makes them give
// their slots back: every slot below the new limit is a mutex's.
TEST(CreateMutex, TakesEverySlotOfADescriptorLimitLoweredMidRun) {
    const std::string failure = run_in_child([]() -> std::string {
        constexpr int limit = 2048;
        constexpr int lowered = 1000;
        // Past the first quick reading, about 512 slots in: it keeps its
        // files open.
        constexpr int before_lowering = 800;
        const rlimit room{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &room) != 0) {
            return "setrlimit failed";
        }
        // Counted before the first mutex is made. Later on, anything open beyond this number and
        // the mutexes must belong to the memory guard.
        const size_t open_at_start = open_descriptors_below(limit);
        for (int i = 0; i < before_lowering; ++i) {
            if (CreateMutexA(nullptr, FALSE, nullptr) == nullptr) {
                return "a mutex was refused with the table nearly empty";
            }
        }
        // If the count matches exactly, the guard holds no files and has none to give back. The
        // rest of the test would then pass without testing anything, so it is reported as skipped.
        if (open_descriptors_below(limit) == open_at_start + before_lowering) {
            return "skip: the memory guard kept no file open (memory is not plentiful here)";
        }
        // Only the soft limit goes down, as that is the one the kernel applies to new descriptors.
        // Those already open stay open, whatever their number.
        const rlimit less{lowered, limit};
        if (setrlimit(RLIMIT_NOFILE, &less) != 0) {
            return "setrlimit failed";
        }
        int created = before_lowering;
        while (CreateMutexA(nullptr, FALSE, nullptr) != nullptr) {
            if (++created > limit) {
                return "creation never refused";
            }
        }
        std::string problems =
            describe("error when full", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        // With three descriptors open at the start the total must be 1000 - 3 = 997. Each file of
        // the guard still open below 1000 would take a mutex's place and lower it by one.
        problems += describe("mutexes", created, lowered - static_cast<int>(open_at_start));
        return problems;
    });
    // The child can pass back only a string, so a reason to skip travels as one that starts with
    // "skip: ". The six characters of that prefix are cut off before the rest is shown.
    if (failure.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << failure.substr(6);
    }
    EXPECT_EQ(failure, "");
}

TEST(CreateMutex, GivesANonNullHandleForDescriptorZero) {
    const std::string failure = run_in_child([]() -> std::string {
        // The kernel gives out the lowest free number, so the next descriptor is 0. Converted
        // directly to a pointer it would be null, which is what CreateMutexA returns on failure.
        // The handle must differ from null and still lead back to 0.
        close(STDIN_FILENO);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        if (mutex == nullptr) {
            return "null handle for descriptor 0";
        }
        std::string problems = describe("descriptor", fd_from_handle(mutex), 0);
        problems += describe("closed", CloseHandle(mutex), TRUE);
        return problems;
    });
    EXPECT_EQ(failure, "");
}

TEST(CreateMutex, RefusesNamedOwnedOrSecuredMutexes) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    struct Case {
        LPSECURITY_ATTRIBUTES attributes;
        BOOL initial_owner;
        LPCSTR name;
    };
    // Each row asks for one unsupported thing and leaves the other two arguments at values that
    // are accepted.
    for (const Case& c : {Case{nullptr, TRUE, nullptr}, Case{nullptr, FALSE, "named"},
                          Case{&attributes, FALSE, nullptr}}) {
        // Without this, the code left by the row before would satisfy the check even if the
        // present call set none.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateMutexA(c.attributes, c.initial_owner, c.name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
}

// The table holds no more than a Windows process's does, whatever the
// descriptor limit: tried with a small capacity, since the real one takes
// about 8 GB of kernel memory to reach.
TEST(CreateMutex, RefusesAtTheTablesCapacityAndKeepsNoDescriptorThere) {
    const std::string failure = run_in_child([]() -> std::string {
        constexpr int capacity = 10;
        // The limit is well above the capacity of 10, so the refusal can only come from the
        // capacity and not from the kernel.
        const rlimit room{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &room) != 0) {
            return "setrlimit failed";
        }
        const auto open_before = static_cast<long long>(open_descriptors_below(capacity));
        // The first count covers the numbers below the capacity and the second the whole table.
        // With the lower numbers taken, a descriptor made for the refused mutex would be at 10 or
        // above, where only the second count sees it.
        const auto open_in_all_before = static_cast<long long>(open_descriptors_below(64));
        long long created = 0;
        while (create_unnamed_mutex(capacity) != nullptr) {
            if (++created > capacity) {
                return "creation never refused";
            }
        }
        std::string problems = describe("error", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        // The capacity bounds the numbers a mutex may have, and other open descriptors use some of
        // them up. With three of those open, 10 - 3 = 7 mutexes are expected.
        problems += describe("mutexes", created, capacity - open_before);
        // The refused one was closed again.
        problems += describe("descriptors open", static_cast<long long>(open_descriptors_below(64)),
                             open_in_all_before + created);
        return problems;
    });
    EXPECT_EQ(failure, "");
}

// A capacity below the descriptor limit is reached with the memory guard's
// files still kept open, where no creation fails for want of a slot: they
// give their slots back before the table's last ones.
TEST(CreateMutex, GivesTheKeptFilesSlotsBackBeforeTheTablesEnd) {
    const std::string failure = run_in_child([]() -> std::string {
        // Mutexes stop at 1200 while the kernel would go on to 2048, so no call fails for want of
        // a descriptor on the way. The guard cannot wait for such a failure before it closes its
        // files.
        constexpr int capacity = 1200;
        constexpr int limit = 2048;
        // Past the first quick reading, about 512 slots in: it keeps its
        // files open.
        constexpr long long before_the_end = 800;
        const rlimit room{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &room) != 0) {
            return "setrlimit failed";
        }
        const auto open_before = static_cast<long long>(open_descriptors_below(capacity));
        const auto open_in_all_before = static_cast<long long>(open_descriptors_below(limit));
        long long created = 0;
        // The count is tested first, so that the loop ends without making a mutex that is not
        // counted. One too many would upset the comparison that follows.
        while (created < before_the_end && create_unnamed_mutex(capacity) != nullptr) {
            ++created;
        }
        if (static_cast<long long>(open_descriptors_below(limit)) == open_in_all_before + created) {
            return "skip: the memory guard kept no file open (memory is not plentiful here)";
        }
        // Goes on from the mutexes already made, so `created` is the total at the refusal.
        while (create_unnamed_mutex(capacity) != nullptr) {
            if (++created > capacity) {
                return "creation never refused";
            }
        }
        std::string problems = describe("error", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        // With three descriptors open at the start, 1200 - 3 = 1197 mutexes are expected. A file
        // of the guard left open below 1200 would make it fewer.
        problems += describe("mutexes", created, capacity - open_before);
        return problems;
    });
    if (failure.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << failure.substr(6);
    }
    EXPECT_EQ(failure, "");
}

TEST(CloseHandle, RejectsHandlesThatAreNotOpen) {
    // The failure value of CreateMutexA, that of CreateFileA, and an ordinary looking value with
    // nothing open behind it. A caller that closes the result of a failed call must get an error
    // and not have some other descriptor closed.
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                          reinterpret_cast<HANDLE>(uintptr_t{100000})}) {
        EXPECT_EQ(CloseHandle(handle), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(DeleteFile, ReportsAMissingFile) {
    TempDir dir;
    InDirectory in(dir.path());
    EXPECT_EQ(DeleteFileA("a.txt"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// --- CreateFileA with the descriptor table full ----------------------------

// Takes every free descriptor with a mutex, as the probe does.
std::string fill_descriptor_table() {
    // Sixteen leaves room for what the child has open already and fills quickly. The mutexes are
    // never closed, so the table stays full until the child ends. Call this after everything that
    // must open a file.
    constexpr int limit = 16;
    const rlimit small{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &small) != 0) {
        return "setrlimit failed; ";
    }
    for (int created = 0; CreateMutexA(nullptr, FALSE, nullptr) != nullptr; ++created) {
        if (created > limit) {
            return "creation never refused; ";
        }
    }
    // An empty result means that creation stopped with the expected code. Callers add the text to
    // their own problems and go on, so one run shows both.
    return describe("mutex error when full", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
}

// Makes `dir` read-only in a mount namespace of this process's own.
// Returns "skip: ..." where this process may not have one.
std::string mount_read_only(const fs::path& dir) {
    // The namespace comes first. Without it the mounts below would change what every other process
    // on the machine sees.
    if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
        return failure;
    }
    // Done in two steps because only a mount can be made read-only by itself, and the kernel
    // ignores the read-only flag on the first bind. Binding the directory onto itself makes it a
    // mount, and the second call then changes its flag.
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return std::string("skip: cannot mount: ") + std::strerror(errno);
    }
    return "";
}

enum class Existing { nothing, file, directory, dangling_symlink, fifo };
enum class Directory {
    writable,
    unwritable,
    read_only_mount,
    removed,
    removed_unwritable,
    no_inodes_left,  // a tmpfs whose only inode is its root
    sysfs,           // /sys itself, which has no way to create a file
};

// What a sandbox's seccomp profile refuses, with EPERM.
enum class Refused { nothing, access_checks, mknod };

// `error` is the answer expected with the table full. The one expected with a descriptor free is
// worked out from it in the test.
struct FullTableCase {
    const char* situation;
    Existing existing;
    Directory directory;
    const char* name;
    DWORD error;
    Refused refused = Refused::nothing;
};

std::string refuse(Refused refused) {
    switch (refused) {
        case Refused::nothing: return "";
        case Refused::access_checks:
            // One check can reach the kernel under several call numbers, depending on the C
            // library and the processor. All that exist here are refused, since leaving one out
            // would let the check through. Not every processor has the optional ones.
            return refuse_system_calls(
                {
                    SYS_faccessat,
#ifdef SYS_faccessat2
                    SYS_faccessat2,
#endif
#ifdef SYS_access
                    SYS_access,
#endif
                },
                EPERM);
        case Refused::mknod:
            return refuse_system_calls(
                {
                    SYS_mknodat,
#ifdef SYS_mknod
                    SYS_mknod,
#endif
                },
                EPERM);
    }
    return "";
}

// Mounts a tmpfs on `dir` with room for its root directory alone, in a
// mount namespace of this process's own.
std::string mount_full_tmpfs(const fs::path& dir) {
    if (std::string failure = enter_own_mount_namespace(); !failure.empty()) {
        return failure;
    }
    // The root directory uses up the single inode, so a creation fails with ENOSPC. The open mode
    // makes sure that permissions are not what stops it.
    if (mount("none", dir.c_str(), "tmpfs", 0, "nr_inodes=1,mode=0777") != 0) {
        return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    }
    return "";
}

std::ostream& operator<<(std::ostream& out, const FullTableCase& c) {
    return out << c.situation;
}

void make_existing(Existing existing, const fs::path& path) {
    switch (existing) {
        case Existing::nothing: break;
        case Existing::file: write_file(path, "someone else's data\n"); break;
        case Existing::directory: fs::create_directory(path); break;
        case Existing::dangling_symlink: fs::create_symlink("missing-target", path); break;
        case Existing::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
    }
}

std::string unchanged(const struct stat& before, const char* name) {
    struct stat after {};
    // lstat looks at a symbolic link itself, where stat would fail on a dangling one and report it
    // as gone.
    if (lstat(name, &after) != 0) {
        return "the existing entry is gone; ";
    }
    // The inode number reveals an entry that was deleted and made anew under the same name. The
    // access time is left out, since merely reading an entry may change it.
    if (after.st_ino != before.st_ino || after.st_mode != before.st_mode ||
        after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        return "the existing entry was changed; ";
    }
    return "";
}

class CreateFileWithFullTable : public ::testing::TestWithParam<FullTableCase> {};

// The same situation is met first with a descriptor free, then with none:
// the answer must be the one the file system gave, or 1450 where the file
// system would have allowed the creation.
TEST_P(CreateFileWithFullTable, AnswersAsTheFileSystemWouldHave) {
    const FullTableCase& c = GetParam();
    TempDir root;
    // Some rows run as nobody, who needs the search bit here to reach `work` below it.
    fs::permissions(root.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    const fs::path work = root / "work";
    fs::create_directory(work);
    // Comes before the permissions are taken away further down: a user other than root could no
    // longer add the entry afterwards.
    make_existing(c.existing, work / "a.txt");
    struct stat before {};
    // lstat again, so that a dangling link counts as existing and is later checked for changes.
    const bool exists = lstat((work / "a.txt").c_str(), &before) == 0;
    if (c.directory == Directory::unwritable || c.directory == Directory::removed_unwritable) {
        fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    const std::string failure = run_in_child([&]() -> std::string {
        (void)alarm(30);  // opening a FIFO would block: fail rather than hang
        if (c.directory == Directory::read_only_mount) {
            if (std::string failure = mount_read_only(work); !failure.empty()) {
                return failure;
            }
        }
        if (c.directory == Directory::no_inodes_left) {
            if (std::string failure = mount_full_tmpfs(work); !failure.empty()) {
                return failure;
            }
        }
        const fs::path where = c.directory == Directory::sysfs ? fs::path("/sys") : work;
        // An empty or missing /sys would give a different answer. The "kernel" directory shows
        // that a sysfs is really mounted there.
        if (c.directory == Directory::sysfs && !fs::exists("/sys/kernel")) {
            return "skip: no sysfs at /sys";
        }
        // Entered only after any mount is in place. A process already in the directory would stay
        // in the one underneath and never meet the read-only or full file system.
        if (chdir(where.c_str()) != 0) {
            return std::string("chdir: ") + std::strerror(errno);
        }
        // Removed from within, so that the process keeps a working directory without a name. It
        // happens before root is given up, because nobody may not remove entries from `root`.
        if ((c.directory == Directory::removed || c.directory == Directory::removed_unwritable) &&
            rmdir(work.c_str()) != 0) {
            return std::string("rmdir: ") + std::strerror(errno);
        }
        // Follows the mounts and the rmdir, which need the privileges dropped here. Root would
        // pass the permission checks and never see the directory as unwritable.
        if (c.directory == Directory::unwritable || c.directory == Directory::removed_unwritable) {
            if (std::string failure = become_unprivileged(); !failure.empty()) {
                return failure;
            }
        }
        // Last of the preparations, because a filter cannot be taken away again and would apply to
        // the steps above as well. Both attempts below run under it.
        if (std::string failure = refuse(c.refused); !failure.empty()) {
            return failure;
        }

        DWORD with_descriptor_free = ERROR_SUCCESS;
        if (HANDLE file = create_new(c.name); file != INVALID_HANDLE_VALUE) {
            // A file that could be made is removed at once, so that the second attempt meets the
            // same situation as the first.
            CloseHandle(file);
            DeleteFileA(c.name);
        } else {
            with_descriptor_free = GetLastError();
        }
        std::string problems =
            describe("error with a descriptor free", with_descriptor_free,
                     c.error == ERROR_NO_SYSTEM_RESOURCES ? ERROR_SUCCESS : c.error);

        problems += fill_descriptor_table();
        if (create_new(c.name) != INVALID_HANDLE_VALUE) {
            return problems + "created with the table full";
        }
        problems += describe("error with the table full", GetLastError(), c.error);
        struct stat now {};
        // A refusal must leave no trace: an entry that was there is the same as before the child
        // started, and one that was not is still missing.
        if (exists) {
            problems += unchanged(before, "a.txt");
        } else if (lstat(c.name, &now) == 0) {
            problems += "something was created; ";
        }
        return problems;
    });
    if (failure.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(failure, "");
}

// A new row needs one error that holds both with and without a free descriptor, except for
// ERROR_NO_SYSTEM_RESOURCES, which the test turns into success for the first attempt.
INSTANTIATE_TEST_SUITE_P(
    Situations, CreateFileWithFullTable,
    ::testing::Values(
        FullTableCase{"Fresh", Existing::nothing, Directory::writable, "a.txt",
                      ERROR_NO_SYSTEM_RESOURCES},
        FullTableCase{"ExistingFile", Existing::file, Directory::writable, "a.txt",
                      ERROR_FILE_EXISTS},
        FullTableCase{"ExistingDirectory", Existing::directory, Directory::writable, "a.txt",
                      ERROR_FILE_EXISTS},
        FullTableCase{"DanglingSymlink", Existing::dangling_symlink, Directory::writable, "a.txt",
                      ERROR_FILE_EXISTS},
        FullTableCase{"Fifo", Existing::fifo, Directory::writable, "a.txt", ERROR_FILE_EXISTS},
        // The name is found before the directory's permissions are asked.
        FullTableCase{"ExistingFileInUnwritableDirectory", Existing::file, Directory::unwritable,
                      "a.txt", ERROR_FILE_EXISTS},
        FullTableCase{"UnwritableDirectory", Existing::nothing, Directory::unwritable, "a.txt",
                      ERROR_ACCESS_DENIED},
        FullTableCase{"ReadOnlyMount", Existing::nothing, Directory::read_only_mount, "a.txt",
                      ERROR_ACCESS_DENIED},
        FullTableCase{"RemovedWorkingDirectory", Existing::nothing, Directory::removed, "a.txt",
                      ERROR_PATH_NOT_FOUND},
        // A removed directory is gone before it is unwritable.
        FullTableCase{"RemovedUnwritableWorkingDirectory", Existing::nothing,
                      Directory::removed_unwritable, "a.txt", ERROR_PATH_NOT_FOUND},
        FullTableCase{"MissingDirectoryOnThePath", Existing::nothing, Directory::writable,
                      "missing/a.txt", ERROR_PATH_NOT_FOUND},
        // Where only the file system knows, and a prediction
        // from the name and the directory's modes would say 1450.
        FullTableCase{"NoInodesLeft", Existing::nothing, Directory::no_inodes_left, "a.txt",
                      ERROR_DISK_FULL},
        FullTableCase{"Sysfs", Existing::nothing, Directory::sysfs, "a.txt", ERROR_ACCESS_DENIED},
        // A sandbox that refuses the access checks changes nothing.
        FullTableCase{"AccessChecksRefused", Existing::nothing, Directory::writable, "a.txt",
                      ERROR_NO_SYSTEM_RESOURCES, Refused::access_checks},
        // Where mknodat is refused, the answer is predicted.
        FullTableCase{"MknodRefused", Existing::nothing, Directory::writable, "a.txt",
                      ERROR_NO_SYSTEM_RESOURCES, Refused::mknod},
        FullTableCase{"MknodRefusedExistingFile", Existing::file, Directory::writable, "a.txt",
                      ERROR_FILE_EXISTS, Refused::mknod},
        FullTableCase{"MknodRefusedUnwritableDirectory", Existing::nothing, Directory::unwritable,
                      "a.txt", ERROR_ACCESS_DENIED, Refused::mknod},
        FullTableCase{"MknodRefusedNoInodesLeft", Existing::nothing, Directory::no_inodes_left,
                      "a.txt", ERROR_DISK_FULL, Refused::mknod}),
    [](const ::testing::TestParamInfo<FullTableCase>& info) {
        return std::string(info.param.situation);
    });

// In an append-only directory a name can be made but not removed: the
// answer is still the table's, and the empty file stays, as it does after
// a "valid" there.
TEST(CreateFileWithFullTable, LeavesTheEmptyFileInAnAppendOnlyDirectory) {
    TempDir root;
    const fs::path work = root / "work";
    fs::create_directory(work);
    // Kept open for the whole test, since the flag is set and later cleared through it.
    const int dir_fd = open(work.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // Reads the flags, adds the append-only bit and writes them back, so that the others are kept.
    // If reading fails, nothing is written. File systems without such flags, and users without the
    // privilege to set this one, end up in the skip.
    if (ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_APPEND_FL, ioctl(dir_fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        close(dir_fd);
        GTEST_SKIP() << "cannot make a directory append-only here: " << std::strerror(errno);
    }
    const std::string failure = run_in_child([&work]() -> std::string {
        if (chdir(work.c_str()) != 0) {
            return "chdir";
        }
        std::string problems = fill_descriptor_table();
        if (create_new("a.txt") != INVALID_HANDLE_VALUE) {
            return problems + "created with the table full";
        }
        return problems + describe("error", GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    });
    // Cleared before any check and before `root` is destroyed, as nothing can be deleted from an
    // append-only directory, not even by root.
    flags &= ~FS_APPEND_FL;
    (void)ioctl(dir_fd, FS_IOC_SETFLAGS, &flags);
    close(dir_fd);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(fs::file_size(work / "a.txt"), 0u);
}

// --- Standard streams ----------------------------------------------------

// What a sandbox or a full system file table refuses at start-up, each
// level adding to the one before.
enum class PlaceholderRefusal { nothing, paths, paths_and_epoll, paths_epoll_and_timerfd };

// `closed` lists the streams that the child closes, and `refused` limits what can be put in their
// place. Together they decide which kind of descriptor ends up there, and so which errno a write
// gets.
struct ClosedStreamCase {
    const char* name;
    std::vector<int> closed;
    PlaceholderRefusal refused;
    int write_errno;  // what a write to a closed stream then fails with
    // A write of a whole counter's 8 bytes fails too; only the last resort,
    // a mutex kept in the slot, takes one.
    bool refuses_counter_write = true;
};

std::ostream& operator<<(std::ostream& out, const ClosedStreamCase& c) {
    return out << c.name;
}

// Builds the list step by step: `paths_and_epoll` gives the path calls followed by the epoll
// calls. For `nothing` the list stays empty, which tells the caller to install no filter at all.
std::vector<long> placeholder_calls_refused(PlaceholderRefusal refused) {
    std::vector<long> calls;
    const auto add = [&calls](const std::vector<long>& more) {
        calls.insert(calls.end(), more.begin(), more.end());
    };
    if (refused != PlaceholderRefusal::nothing) {
        add(path_opening_calls());
    }
    if (refused == PlaceholderRefusal::paths_and_epoll ||
        refused == PlaceholderRefusal::paths_epoll_and_timerfd) {
        add(epoll_creating_calls());
    }
    if (refused == PlaceholderRefusal::paths_epoll_and_timerfd) {
        add(timerfd_creating_calls());
    }
    return calls;
}

// What a write of `text` to `fd` gives: "" when it fails with `expected`.
std::string write_failure(int fd, const std::string& text, int expected) {
    // Cleared so that an old value cannot pass for this write's. If the write succeeds, both parts
    // complain: "x\n" gives "got 2, want -1" and then an errno of 0.
    errno = 0;
    const ssize_t written = write(fd, text.data(), text.size());
    const std::string what =
        "write of " + std::to_string(text.size()) + " bytes to " + std::to_string(fd);
    return describe(what.c_str(), written, -1) + describe("its errno", errno, expected);
}

class ClosedStandardStream : public ::testing::TestWithParam<ClosedStreamCase> {};

// However the placeholder is had, a closed stream's slot never becomes a
// mutex handed out, and a write to it fails.
TEST_P(ClosedStandardStream, IsNeverTakenByAMutexAndStaysUnwritable) {
    const ClosedStreamCase& c = GetParam();
    const std::string failure = run_in_child([&c]() -> std::string {
        if (const std::vector<long> refused = placeholder_calls_refused(c.refused);
            !refused.empty()) {
            // Installed before the streams are held, so that the attempts to make a placeholder
            // meet the refusals. ENFILE is what the kernel answers when the system's file table is
            // full.
            if (std::string failure = refuse_system_calls(refused, ENFILE); !failure.empty()) {
                return failure;
            }
        }
        for (const int stream : c.closed) {
            close(stream);
        }
        // Must run after the streams are closed and before the first mutex. A new descriptor takes
        // the lowest free number, so a slot left open would go to whatever is created next.
        hold_closed_standard_streams();
        std::string problems;
        // Four is more than the two slots at stake, so a slot that was left free would be reached
        // even if standard input is closed as well.
        for (int i = 0; i < 4; ++i) {
            HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
            if (mutex == nullptr) {
                return "no mutex";
            }
            const int fd = fd_from_handle(mutex);
            // Descriptor 0 is not checked: a mutex there does no harm to output.
            if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
                problems += "a mutex was handed out in descriptor " + std::to_string(fd) + "; ";
            }
        }
        // The writes come after the mutexes, so they also show whether a mutex has meanwhile
        // settled in a closed stream's slot.
        for (const int stream : c.closed) {
            problems += write_failure(stream, "x\n", c.write_errno);
            // A count line of the report that is as long as a counter.
            if (c.refuses_counter_write) {
                // Seven digits and the newline make 8 bytes, the size an eventfd expects. It would
                // add them to its count and report success, so the rows whose slot holds a mutex
                // leave this write out.
                problems += write_failure(stream, "1234567\n", c.write_errno);
            }
        }
        return problems;
    });
    if (failure.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(failure, "");
}

// EINVAL has two causes in these rows. An epoll instance and a timerfd have no write operation at
// all, so the length does not matter. An eventfd refuses only what is shorter than 8 bytes, such
// as the two of "x\n".
INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStandardStream,
    ::testing::Values(
        // The first choice: an O_PATH descriptor, on which writes fail EBADF.
        ClosedStreamCase{"Stdout", {STDOUT_FILENO}, PlaceholderRefusal::nothing, EBADF},
        ClosedStreamCase{"Stderr", {STDERR_FILENO}, PlaceholderRefusal::nothing, EBADF},
        // No path may be opened: an epoll instance, and for the second
        // stream a copy of the first's placeholder.
        ClosedStreamCase{"StderrWithoutPaths", {STDERR_FILENO}, PlaceholderRefusal::paths, EINVAL},
        ClosedStreamCase{
            "BothWithoutPaths", {STDOUT_FILENO, STDERR_FILENO}, PlaceholderRefusal::paths, EINVAL},
        // Nor an epoll instance: a timerfd.
        ClosedStreamCase{"StderrWithoutPathsOrEpoll",
                         {STDERR_FILENO},
                         PlaceholderRefusal::paths_and_epoll,
                         EINVAL},
        ClosedStreamCase{"BothWithoutPathsOrEpoll",
                         {STDOUT_FILENO, STDERR_FILENO},
                         PlaceholderRefusal::paths_and_epoll,
                         EINVAL},
        // Nothing could be made: the first mutex in the slot stays there
        // as its placeholder, where a write shorter than a counter fails.
        ClosedStreamCase{"StderrWithNothingToHoldIt",
                         {STDERR_FILENO},
                         PlaceholderRefusal::paths_epoll_and_timerfd,
                         EINVAL,
                         false},
        ClosedStreamCase{"BothWithNothingToHoldThem",
                         {STDOUT_FILENO, STDERR_FILENO},
                         PlaceholderRefusal::paths_epoll_and_timerfd,
                         EINVAL,
                         false}),
    [](const ::testing::TestParamInfo<ClosedStreamCase>& info) {
        return std::string(info.param.name);
    });

// Linking the layer changes nothing in a process until it asks: the
// start-up is the program's own call.
TEST(ProcessSetup, IsDoneOnlyWhenCalled) {
    struct sigaction pipe_action {};
    // A null new action only reads the present one. Ignored signals are inherited across exec, so
    // this test fails if its runner was started with SIGPIPE ignored.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    EXPECT_EQ(pipe_action.sa_handler, SIG_DFL);
    const std::string failure = run_in_child([]() -> std::string {
        // Called in a child, because it changes the signal handling and the kill order of the
        // whole process, and the other tests should run without that.
        prepare_process();
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        std::ifstream score("/proc/self/oom_score_adj");
        int adjustment = 0;
        score >> adjustment;
        // 1000 is the highest value the kernel accepts and makes this process the first choice
        // when memory runs out. If the file cannot be read, `adjustment` is 0 and the check fails.
        return describe("SIGPIPE ignored", action.sa_handler == SIG_IGN, 1) +
               describe("oom_score_adj", adjustment, 1000);
    });
    EXPECT_EQ(failure, "");
}

// Writes that would raise a signal on a bare Linux process: each must fail
// with its errno instead, and the process live on.
enum class RefusedWrite { closed_pipe, past_file_size_limit };

std::ostream& operator<<(std::ostream& out, RefusedWrite kind) {
    return out << (kind == RefusedWrite::closed_pipe ? "a closed pipe" : "the file-size limit");
}

class SignallingWrite : public ::testing::TestWithParam<RefusedWrite> {};

TEST_P(SignallingWrite, FailsInsteadOfKilling) {
    const RefusedWrite kind = GetParam();
    TempDir dir;
    const fs::path file = dir / "report";
    const std::string failure = run_in_child([kind, &file]() -> std::string {
        (void)signal(SIGPIPE, SIG_DFL);
        (void)signal(SIGXFSZ, SIG_DFL);
        // Comes after both signals are back at their default, so a setting inherited from the test
        // runner cannot be taken for the work of this call.
        prepare_process();
        int fd = -1;
        int expected_errno = 0;
        if (kind == RefusedWrite::closed_pipe) {
            int ends[2];
            if (pipe(ends) != 0) {
                return "pipe";
            }
            // With no reader left, the next write raises SIGPIPE, which ends a process by default.
            // Once the signal is ignored, the write returns EPIPE.
            close(ends[0]);
            fd = ends[1];
            expected_errno = EPIPE;
        } else {
            // At a limit of 0 even the first byte is too much and raises SIGXFSZ. The open below
            // still works, since creating an empty file does not make one grow.
            const rlimit no_file_growth{0, 0};
            if (setrlimit(RLIMIT_FSIZE, &no_file_growth) != 0) {
                return "setrlimit";
            }
            fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            expected_errno = EFBIG;
        }
        errno = 0;
        std::string problems = describe("write", write(fd, "x", 1), -1);
        return problems + describe("its errno", errno, expected_errno);
    });
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignallingWrite,
                         ::testing::Values(RefusedWrite::closed_pipe,
                                           RefusedWrite::past_file_size_limit),
                         [](const ::testing::TestParamInfo<RefusedWrite>& info) {
                             // Not the text of the operator above, because a test's name may not
                             // contain spaces.
                             return std::string(info.param == RefusedWrite::closed_pipe
                                                    ? "ClosedPipe"
                                                    : "PastFileSizeLimit");
                         });

// --- GetLastError ------------------------------------------------------------

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_SUCCESS);
    // A value that no call here leaves behind, so the check for ERROR_SUCCESS cannot pass unless
    // the thread has really read its own code.
    DWORD seen_in_other_thread = 12345;
    DWORD left_by_other_thread = 0;
    std::thread other([&] {
        seen_in_other_thread = GetLastError();
        // Asking for initial ownership is refused as not supported, which gives the other thread
        // an error of its own without creating anything.
        EXPECT_EQ(CreateMutexA(nullptr, TRUE, nullptr), nullptr);
        left_by_other_thread = GetLastError();
    });
    // Both variables are written by the thread, and only after the join may this one read them.
    other.join();

    EXPECT_EQ(seen_in_other_thread, ERROR_SUCCESS);
    EXPECT_EQ(left_by_other_thread, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(LastError, MapsErrnoToWhatAWindowsUserWouldSee) {
    struct Case {
        int errno_value;
        DWORD error;
    };
    // Several errno values share a code: a read-only file system looks like a denied permission,
    // and a used-up quota like a full disk. ENOENT has no row; for that answer the tests above
    // expect a missing file from DeleteFileA but a missing path from a creation.
    const Case cases[] = {
        {EEXIST, ERROR_FILE_EXISTS},         {EACCES, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},        {EPERM, ERROR_ACCESS_DENIED},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},     {EMFILE, ERROR_NO_SYSTEM_RESOURCES},
        {ENFILE, ERROR_NO_SYSTEM_RESOURCES}, {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENOSPC, ERROR_DISK_FULL},           {EDQUOT, ERROR_DISK_FULL},
        {EXDEV, ERROR_GEN_FAILURE},  // no closer counterpart
    };
    for (const Case& c : cases) {
        // The text of the errno is added because the two numbers alone would not tell which row
        // failed.
        EXPECT_EQ(win32_error_from_errno(c.errno_value), c.error) << std::strerror(c.errno_value);
    }
}

}  // namespace
