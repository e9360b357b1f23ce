# Cross-builds for Linux on s390x with Debian's g++-s390x-linux-gnu and runs the
# tests under qemu-user (qemu-user-static).
set(LINUX_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(LINUX_CROSS_QEMU s390x)
set(HANDLE_PROBE_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
