#!/usr/bin/env bash
# Measures full runs of handle-probe against two baselines built the same
# way: the same loop written plainly in C (one object and one printf each:
# what the layer costs) and creation alone with only the final count
# printed (what printing costs).
#
#   bench/run.sh [--pairs N] [--quick] [--sweep [--max N]] [--wine] [--wine-pairs N]
#                [--wine-progress] [--out DIR]
#
#   (default)        ratio tables at the hard descriptor limit and at 1024,
#                    stdout to a file, a pipe and /dev/null
#   --pairs N        pairs of runs per row (default 11, at least 5 for figures)
#   --quick          one pair at a small limit, to check that the benchmark works
#   --sweep          the cost curve on Linux: time and kernel memory per mutex
#                    at table sizes from 64 up to --max, into DIR/linux-sweep.csv
#   --max N          the largest table in the sweep (default: the hard
#                    descriptor limit; root may go up to fs.nr_open)
#   --wine           add the Windows program under Wine (minutes per run)
#   --wine-pairs N   pairs of runs per Wine row (default 2)
#   --wine-progress  one full Wine run, sampled every 2 s: mutexes held and
#                    the Wine server's resident size, into DIR/wine-progress.csv
#   --out DIR        where the CSV files and the figure go (default bench/results)
#
# After --sweep or --wine-progress the CSV files in DIR are plotted with
# gnuplot into DIR/cost-curve.png.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; }

pairs=11 quick=0 sweep=0 max= wine=0 wine_pairs=2 wine_progress=0 out=bench/results
while (($#)); do
    case $1 in
        --pairs) pairs=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --sweep) sweep=1; shift ;;
        --max) max=$2; shift 2 ;;
        --wine) wine=1; shift ;;
        --wine-pairs) wine_pairs=$2; shift 2 ;;
        --wine-progress) wine_progress=1; shift ;;
        --out) out=$2; shift 2 ;;
        --help|-h) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release
probe=$(realpath $bin/src/handle-probe)
plain=$(realpath $bin/bench/plain_loop_linux)
creation=$(realpath $bin/bench/baseline_linux)
runner=$bin/bench/pair_runner

work=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
hard=$(ulimit -Hn)
max=${max:-$hard}
if ((sweep)) && ! (ulimit -n "$max") 2>/dev/null; then
    echo "cannot raise the descriptor limit to $max here (the hard limit is $hard)" >&2
    exit 2
fi

# One CSV line of medians: the probe against one baseline.
#   compare NOFILE STDOUT PAIRS PROGRAM... -- BASELINE...
compare() {
    local nofile=$1 kind=$2 n=$3
    shift 3
    "$runner" --nofile "$nofile" --stdout "$kind" --pairs "$n" --dir "$work" --csv -- "$@"
}

# Rows of the ratio table from pairs of compare lines (plain loop, then
# creation only), as read from standard input.
ratio_rows() {
    paste -d, - - | awk -F, '{
        printf "%-6s %9.2f %7.3f %-11s %7.3f %9.3f %-11s %7.3f %6d %6d %6d\n", $2, $4 * 1e3,
            $6, sprintf("%.3f-%.3f", $7, $8), $11, $21, sprintf("%.3f-%.3f", $22, $23), $26,
            $12, $13, $28 }'
}
ratio_header() {
    printf '%-6s %9s %7s %-11s %7s %9s %-11s %7s %6s %6s %6s\n' stdout "probe ms" \
        "/plain" range cpu "/creation" range cpu "KiB" "plain" "creat"
}

describe_table() {
    echo "/plain: probe against the same loop written plainly in C (the layer's cost)"
    echo "/creation: probe against creation alone, printing only the count (printf's cost)"
    echo "each a median wall-time ratio over $1 pairs with its range, and the median CPU-time"
    echo "ratio; KiB: largest peak resident size (VmHWM) of the probe, plain loop, creation only"
}

if ((quick)); then
    pairs=1
    sizes=(256)
else
    sizes=("$hard" 1024)
fi

if ((!sweep && !wine_progress)) || ((quick)); then
    echo "Linux $(uname -r), $(nproc) CPUs"
    describe_table "$pairs"
    for limit in "${sizes[@]}"; do
        echo
        echo "RLIMIT_NOFILE $limit"
        ratio_header
        for kind in file pipe null; do
            compare "$limit" "$kind" "$pairs" "$probe" -- "$plain"
            compare "$limit" "$kind" "$pairs" "$probe" -- "$creation"
        done | ratio_rows
    done
fi

if ((sweep)); then
    mkdir -p "$out"
    csv=$out/linux-sweep.csv
    sizes=()
    for size in 64 256 1024 2048 5120 10240 20480 51200 102400 204800 512000 1048576; do
        ((size < max)) && sizes+=("$size")
    done
    sizes+=("$max")
    echo "Linux sweep, stdout to a file, $pairs pairs per size, into $csv"
    {
        echo "nofile,mutexes,probe_wall_us_per_mutex,probe_cpu_us_per_mutex,probe_marginal_wall_us_per_mutex,vs_plain_wall,vs_plain_cpu,vs_creation_wall,vs_creation_cpu,probe_slab_growth_kib,kernel_bytes_per_mutex"
        for size in "${sizes[@]}"; do
            compare "$size" file "$pairs" "$probe" -- "$plain"
            compare "$size" file "$pairs" "$probe" -- "$creation"
        done | paste -d, - - | awk -F, '
            # Marginal time and memory per mutex: beyond the smallest size,
            # over the mutexes beyond it, so that what every process costs
            # (start-up, exit, its own kernel structures) cancels.
            {
                mutexes = $1 - 3
                wall = ($4 + $19) / 2
                slab = ($14 + $29) / 2
                if (NR == 1) { first_mutexes = mutexes; first_wall = wall; first_slab = slab }
                extra = mutexes - first_mutexes
                marginal = extra > 0 ? sprintf("%.4f", (wall - first_wall) / extra * 1e6) : ""
                memory = extra > 0 ? sprintf("%.0f", (slab - first_slab) * 1024 / extra) : ""
                printf "%d,%d,%.4f,%.4f,%s,%.4f,%.4f,%.4f,%.4f,%d,%s\n", $1, mutexes,
                    wall / mutexes * 1e6, $9 / mutexes * 1e6, marginal, $6, $11, $21, $26,
                    slab, memory
            }'
    } >"$csv"
    column -s, -t "$csv" 2>/dev/null || cat "$csv"
fi

if ((wine || wine_progress)); then
    cmake --preset windows-mingw >/dev/null
    cmake --build --preset windows-mingw >/dev/null
    exe=$(realpath build/windows-mingw/src/handle-probe.exe)
    plain_exe=$(realpath build/windows-mingw/bench/plain_loop_windows.exe)
    creation_exe=$(realpath build/windows-mingw/bench/baseline_windows.exe)
    export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
    wine wineboot --init >/dev/null 2>&1
    wineserver -w
    # A persistent server, pinned like the programs: no run pays its start-up.
    taskset -c 0 wineserver -p
fi

if ((wine)); then
    ((quick)) && wine_pairs=1
    echo
    echo "Wine $(wine --version), pinned to CPU 0 (RSS is Wine's loader's, not the program's)"
    describe_table "$wine_pairs"
    ratio_header
    for kind in file null; do
        compare "$hard" "$kind" "$wine_pairs" taskset -c 0 wine "$exe" -- taskset -c 0 wine "$plain_exe"
        compare "$hard" "$kind" "$wine_pairs" taskset -c 0 wine "$exe" -- taskset -c 0 wine "$creation_exe"
    done | ratio_rows
fi

if ((wine_progress)); then
    mkdir -p "$out"
    bench/wine_progress.sh "$exe" "$out/wine-progress.csv"
fi

if ((sweep || wine_progress)) && ((!quick)); then
    scripts/install-packages.sh gnuplot-nox
    gnuplot -e "dir='$out'" bench/plot.gp
    echo "figure: $out/cost-curve.png"
fi
