#!/usr/bin/env bash
# Installs what the tests need on Debian 12 and runs them all: the layout
# check, the Linux build with its unit, end-to-end and package tests
# (lintian among them), the same suite under the sanitizers, clang-tidy,
# the whole Linux suite cross-built for arm64, i386, armhf and s390x and
# run under qemu-user, the memory guard's cases in a VM with cgroup v2
# (qemu-system), the cross-built Windows program with its import, resource and
# package checks and its full runs under Wine, side by side with the Linux
# program, and last the release built twice from two clones, which must
# give the same bytes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cross_architectures=(arm64 i386 armhf s390x)
cross_packages=(qemu-user-static googletest g++-aarch64-linux-gnu g++-i686-linux-gnu
                g++-arm-linux-gnueabihf g++-s390x-linux-gnu)

vm_packages=(qemu-system-x86 busybox-static e2fsprogs cpio)
# strace makes the guard's reads fail in its end-to-end tests.
fault_packages=(strace)

scripts/install-packages.sh cmake make g++ libgtest-dev groff-base unzip zip mount git lintian \
    clang-format clang-tidy "${cross_packages[@]}" "${vm_packages[@]}" "${fault_packages[@]}" \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64

scripts/check.sh format
cmake --workflow --preset linux
failed=0
# The VM cases next, alone: they judge stalls by the clock, under TCG, and
# are best not crowded. A failure is noted and the rest still runs.
if [[ $(uname -m) == x86_64 ]]; then
    ctest --preset vm || failed=1
fi

# The other architectures' suites run alongside the rest: they need little
# CPU, and the Wine runs leave one CPU free for them. Each runs in a
# session of its own, its process group's id the one recorded, so that
# whatever ends this script ends the workflows too: cmake, ctest and the
# emulated tests under them.
mkdir -p build/logs
cross_pids=()
end_cross_workflows() {
    local pid
    for pid in "${cross_pids[@]}"; do
        kill -- "-$pid" 2>/dev/null || true
    done
}
trap end_cross_workflows EXIT
trap 'exit 130' INT TERM
for arch in "${cross_architectures[@]}"; do
    # A background job of a script is no group leader, so setsid starts no
    # new process: $! is the session's and the group's id.
    setsid cmake --workflow --preset "linux-$arch" >"build/logs/linux-$arch.log" 2>&1 &
    cross_pids+=($!)
done

scripts/check.sh sanitize
scripts/check.sh tidy
# The Windows program, built once: the import, resource and package checks
# first, as they are quick, then the full runs under Wine.
cmake --preset windows-mingw -DHANDLE_PROBE_WINE_TESTS=ON >/dev/null
cmake --build --preset windows-mingw
ctest --preset windows-mingw-fast
ctest --preset windows-mingw --label-regex '^wine$'

# The release, twice: from the last commit, so from a clean clone in CI.
bash tests/release/check_reproducible.sh . || failed=1
for i in "${!cross_architectures[@]}"; do
    arch=${cross_architectures[$i]} log=build/logs/linux-${cross_architectures[$i]}.log
    if wait "${cross_pids[$i]}"; then
        echo "== linux-$arch: $(grep -m 1 -o 'the tests run under .*' "$log")"
        sed -n '/tests passed/,$p' "$log"
    else
        echo "== linux-$arch FAILED:"
        cat "$log"
        failed=1
    fi
done
cross_pids=()
exit "$failed"
