#!/usr/bin/env bash
# Installs what the tests need on Debian 12 and runs them all: the layout
# check, the Linux build with its unit, end-to-end and package tests, the
# same suite under the sanitizers, clang-tidy, then the cross-built Windows
# program with its import, resource and package checks and its full runs
# under Wine, side by side with the Linux program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-packages.sh cmake make g++ libgtest-dev groff-base unzip mount \
    clang-format clang-tidy \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64

scripts/check.sh format
cmake --workflow --preset linux
scripts/check.sh sanitize
scripts/check.sh tidy
# Without Wine the fast preset runs the import, resource and package checks.
cmake --preset windows-mingw -DHANDLE_PROBE_WINE_TESTS=OFF >/dev/null
cmake --build --preset windows-mingw
ctest --preset windows-mingw-fast
cmake --preset windows-mingw -DHANDLE_PROBE_WINE_TESTS=ON >/dev/null
cmake --workflow --preset windows-mingw
