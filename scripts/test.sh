#!/usr/bin/env bash
# Installs what the tests need on Debian 12 and runs them all: the Linux
# build with its unit and end-to-end tests, then the cross-built Windows
# program with its import, resource and package checks and its full runs
# under Wine, side by side with the Linux program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-packages.sh cmake make g++ libgtest-dev groff-base unzip mount \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64

cmake --workflow --preset linux
cmake --workflow --preset windows-mingw
