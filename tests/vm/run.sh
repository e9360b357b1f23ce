#!/usr/bin/env bash
# Runs the VM cases by hand in a configured Linux build tree (build/linux by
# default): builds what they boot with, then runs the tests labelled vm.
#   tests/vm/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-build/linux}
[[ -f $build/CMakeCache.txt ]] || { echo "no build tree at $build (cmake --preset linux)"; exit 2; }
cmake --build "$build" --target handle-probe plain_loop_linux cgroup_namespace -j 4
ctest --test-dir "$build" --label-regex '^vm$' --output-on-failure
