# Cross-builds for Linux on armhf with Debian's g++-arm-linux-gnueabihf and runs the
# tests under qemu-user (qemu-user-static).
set(LINUX_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LINUX_CROSS_QEMU arm)
set(HANDLE_PROBE_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
