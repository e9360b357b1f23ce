// Runs a program in a cgroup namespace of its own, rooted at the group the
// caller is in, as a container's init starts. With --remount it has a mount
// namespace too, with cgroup2 mounted again at /sys/fs/cgroup, so that the
// hierarchy it sees begins at that root; without, the old mount stays.
//   cgroup_namespace [--remount] PROGRAM [ARGUMENT...]
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool remount = argc > 1 && std::strcmp(argv[1], "--remount") == 0;
    const int first = remount ? 2 : 1;
    if (argc <= first) {
        static_cast<void>(
            std::fputs("usage: cgroup_namespace [--remount] PROGRAM [ARGUMENT...]\n", stderr));
        return 2;
    }
    if (unshare(CLONE_NEWCGROUP | (remount ? CLONE_NEWNS : 0)) != 0) {
        std::perror("unshare");
        return 125;
    }
    // Private, so that the change stays in this namespace; the old mount
    // goes first, as the kernel refuses the same hierarchy mounted over its
    // own root.
    if (remount && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    umount2("/sys/fs/cgroup", MNT_DETACH) != 0 ||
                    mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0)) {
        std::perror("remounting /sys/fs/cgroup");
        return 125;
    }
    execv(argv[first], &argv[first]);
    std::perror("execv");
    return errno == ENOENT ? 127 : 126;
}
