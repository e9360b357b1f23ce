#include "seccomp_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned this_arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned this_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr unsigned this_arch = AUDIT_ARCH_S390X;
#else
constexpr unsigned this_arch = 0;
#endif

sock_filter statement(unsigned short code, unsigned value) {
    return {code, 0, 0, value};
}

sock_filter jump_if_equal(unsigned value, unsigned char if_true, unsigned char if_false) {
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, value};
}

}  // namespace

std::string refuse_system_calls(const std::vector<long>& numbers, int errno_value) {
    if (this_arch == 0) {
        return "skip: no seccomp architecture known for this processor";
    }
    // Calls of another ABI than this program's are let through; each listed
    // call jumps to the refusal at the end.
    std::vector<sock_filter> program = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(this_arch, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const size_t count = numbers.size();
    for (size_t i = 0; i < count; ++i) {
        // Past the remaining comparisons and the allow, onto the refusal.
        program.push_back(jump_if_equal(static_cast<unsigned>(numbers[i]),
                                        static_cast<unsigned char>(count - i), 0));
    }
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(statement(BPF_RET | BPF_K,
                                SECCOMP_RET_ERRNO | (static_cast<unsigned>(errno_value) & 0xFFFF)));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        return std::string("skip: cannot install a seccomp filter: ") + std::strerror(errno);
    }
    // Under an emulator the filter meets the emulator's own calls, for the
    // host's processor. Asked with a bad descriptor and an empty path, each
    // listed call fails either way and touches nothing; only the errno
    // tells whether the filter took.
    errno = 0;
    if (numbers.empty() || syscall(numbers[0], -1L, "", 0L, 0L) != -1 || errno != errno_value) {
        return "skip: the seccomp filter does not reach the kernel's answers here";
    }
    return "";
}

std::vector<long> path_opening_calls() {
    return {
        SYS_openat,
#ifdef SYS_open
        SYS_open,
#endif
#ifdef SYS_openat2
        SYS_openat2,
#endif
    };
}

std::vector<long> epoll_creating_calls() {
    return {
        SYS_epoll_create1,
#ifdef SYS_epoll_create
        SYS_epoll_create,
#endif
    };
}

std::vector<long> timerfd_creating_calls() {
    return {SYS_timerfd_create};
}
