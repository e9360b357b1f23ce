# Cross-builds for Linux on i386 with Debian's g++-i686-linux-gnu and runs the
# tests under qemu-user (qemu-user-static).
set(LINUX_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LINUX_CROSS_QEMU i386)
set(HANDLE_PROBE_DEBIAN_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
