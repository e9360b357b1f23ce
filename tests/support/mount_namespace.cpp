/*
 * Detaches the calling process's mounts from the rest of the system, falling back to a new user
 * namespace when the plain request is refused.
 */
#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

bool write_text(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
}

}  // namespace

std::string enter_own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the unshare: in a new user namespace the ids show as unmapped until the maps
        // are written.
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        // An unprivileged process must deny setgroups before it may write gid_map. For user 1000
        // the uid map is "0 1000 1", one id mapped to root.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + gid + " 1")) {
            return std::string("skip: no mount namespace: ") + std::strerror(errno);
        }
    }
    // Without this, mounts made later could propagate back to the original namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("skip: cannot make the mounts private: ") + std::strerror(errno);
    }
    return "";
}
