#!/usr/bin/env bash
# How long a group's statistics stay behind while only mutexes are made:
# runs bench/statistics_flush.c a few times, each in a fresh memory cgroup
# of its own, on one CPU. As root.
#
#   bench/statistics_flush.sh [--runs N] [--pages N]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=5 pages=4
while (($#)); do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --pages) pages=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0" >&2; exit 2 ;;
    esac
done

cmake --preset release >/dev/null
cmake --build --preset release --target statistics_flush >/dev/null
tool=$(realpath build/release/bench/statistics_flush)

if root=$(findmnt -n -o TARGET -t cgroup -O memory | head -n 1) && [[ -n $root ]]; then
    :
else
    root=$(findmnt -n -o TARGET -t cgroup2 | head -n 1)
    echo +memory >"$root/cgroup.subtree_control" 2>/dev/null || true
fi
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/statistics-flush-XXXXXX")
group=$root/statistics-flush-$$
trap 'rmdir "$group" 2>/dev/null || true; rm -rf "$scratch"' EXIT
# A file of its own, written out, so that its pages can be dropped.
head -c $((16 << 20)) /dev/urandom >"$scratch/pages"
sync "$scratch/pages"

echo "Linux $(uname -r), $(nproc) CPUs, $(basename "$root")"
for ((r = 0; r < runs; r++)); do
    mkdir "$group"
    sh -c 'echo $$ > "$0/cgroup.procs" && exec taskset -c 0 "$1" "$0/memory.stat" "$2" "$3"' \
        "$group" "$tool" "$scratch/pages" "$pages"
    rmdir "$group"
done
