# Shared by the cross toolchain files for Linux: Debian's cross compiler for
# LINUX_CROSS_TRIPLET, its libraries under /usr/<triplet>, and qemu-user to
# run what it builds, so that CTest runs every test through the emulator.
# The including file sets LINUX_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR,
# LINUX_CROSS_QEMU (qemu's name for the processor) and
# HANDLE_PROBE_DEBIAN_ARCH (Debian's name for it, for the .deb).
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${LINUX_CROSS_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${LINUX_CROSS_TRIPLET}-gcc REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LINUX_CROSS_EMULATOR NAMES qemu-${LINUX_CROSS_QEMU}-static qemu-${LINUX_CROSS_QEMU})
if(LINUX_CROSS_EMULATOR)
  # -L: where a dynamically linked test finds the target's loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LINUX_CROSS_EMULATOR} -L /usr/${LINUX_CROSS_TRIPLET})
endif()

set(HANDLE_PROBE_DEBIAN_ARCH ${HANDLE_PROBE_DEBIAN_ARCH} CACHE STRING
    "The Architecture field of the .deb, in Debian's name for the processor")
