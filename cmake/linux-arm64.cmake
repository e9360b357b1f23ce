# Cross-builds for Linux on arm64 with Debian's g++-aarch64-linux-gnu and runs the
# tests under qemu-user (qemu-user-static).
set(LINUX_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LINUX_CROSS_QEMU aarch64)
set(HANDLE_PROBE_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
