#!/usr/bin/env bash
# Builds handle-probe and runs it in a fresh empty directory, under the
# shell's descriptor limit (ulimit -n), showing the end of its report.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-packages.sh cmake make g++
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
program=$(realpath build/release/src/handle-probe)

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "running $program in $dir under ulimit -n $(ulimit -n); the last lines of its report:"
(cd "$dir" && "$program") | tail -n 3
