#!/usr/bin/env bash
# Compares a full run of handle-probe with a baseline that creates the same
# kernel objects the same way and prints only its final count.
#
#   bench/run.sh [--pairs N] [--quick] [--wine]
#
#   --pairs N  pairs of runs per row (default 11, at least 5 for figures)
#   --quick    one pair at a small limit, to check that the benchmark works
#   --wine     add the Windows program under Wine (minutes per run)
#   --wine-pairs N  pairs of runs per Wine row (default 3)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

pairs=11 quick=0 wine=0 wine_pairs=3
while (($#)); do
    case $1 in
        --pairs) pairs=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --wine) wine=1; shift ;;
        --wine-pairs) wine_pairs=$2; shift 2 ;;
        *) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
done

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release
probe=$bin/src/handle-probe baseline=$bin/bench/baseline_linux runner=$bin/bench/pair_runner

work=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

hard=$(ulimit -Hn)
small=1024
if ((quick)); then
    pairs=1 limits=(256)
else
    limits=("$hard" "$small")
fi

header() {
    printf '%-6s %10s %10s %8s  %-11s %8s %10s %10s\n' stdout "probe ms" "base ms" ratio range \
        "cpu" "probe KiB" "base KiB"
}

echo "Linux $(uname -r), $(nproc) CPUs, $pairs pairs per row"
echo "ratio: median probe/baseline wall time, with its range; cpu: the same for user+system time"
echo "KiB: largest peak resident size (VmHWM) of each program over the row"
for limit in "${limits[@]}"; do
    echo
    echo "RLIMIT_NOFILE $limit"
    header
    for kind in file pipe null; do
        "$runner" --nofile "$limit" --stdout "$kind" --pairs "$pairs" --dir "$work" \
            -- "$(realpath "$probe")" -- "$(realpath "$baseline")"
    done
done

if ((wine)); then
    cmake --preset windows-mingw >/dev/null
    cmake --build --preset windows-mingw >/dev/null
    exe=$(realpath build/windows-mingw/src/handle-probe.exe)
    base_exe=$(realpath build/windows-mingw/bench/baseline_windows.exe)
    export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
    wine wineboot --init >/dev/null 2>&1
    wineserver -w
    # A persistent server, pinned like the programs: no run pays its start-up.
    taskset -c 0 wineserver -p
    ((quick)) && wine_pairs=1
    echo
    echo "Wine $(wine --version), pinned to CPU 0, $wine_pairs pairs per row (RSS is Wine's loader's, not the program's)"
    header
    for kind in file null; do
        "$runner" --nofile "$hard" --stdout "$kind" --pairs "$wine_pairs" --dir "$work" \
            -- taskset -c 0 wine "$exe" -- taskset -c 0 wine "$base_exe"
    done
fi
