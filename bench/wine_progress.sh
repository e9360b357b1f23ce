#!/usr/bin/env bash
# One full run of the Windows program under Wine, pinned to CPU 0, sampled
# every 2 s: how many mutexes it holds (from the report's size) and the
# Wine server's resident size, where every handle lives. Expects WINEPREFIX
# set and that prefix's server running.
#   wine_progress.sh EXE OUTPUT.csv
set -euo pipefail
exe=$1 csv=$2

server_pid() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wineserver* ]] || continue  # wineserver64 too
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "$pid"; return; }
    done
    return 1
}
server=$(server_pid) || { echo "no Wine server runs for $WINEPREFIX" >&2; exit 1; }

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-progress-XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
report=$run_dir/report
(cd "$run_dir" && exec taskset -c 0 wine "$exe" >"$report") &
program=$!

samples=$run_dir/samples
start=$(date +%s.%N)
while kill -0 "$program" 2>/dev/null; do
    printf '%s %s %s\n' "$(date +%s.%N)" "$(stat -c %s "$report" 2>/dev/null || echo 0)" \
        "$(awk '/^VmRSS:/ { print $2 }' "/proc/$server/status")" >>"$samples"
    sleep 2
done
wait "$program"
echo "Wine run: $(tail -n 2 "$report" | tr -d '\r' | tr '\n' ' ')in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }') s"

# The report holds "k\r\n" for k = 0, 1, ...: invert its size to the number
# of lines written, then derive the rate and the server's bytes per handle.
awk -v start="$start" '
    function held(bytes,    n, digits, count) {
        n = 0
        for (digits = 1; ; digits++) {
            count = digits == 1 ? 10 : 9 * 10 ^ (digits - 1)  # numbers of that width
            if (bytes < count * (digits + 2)) return n + int(bytes / (digits + 2))
            bytes -= count * (digits + 2)
            n += count
        }
    }
    BEGIN { print "seconds,mutexes_held,server_rss_kib,mutexes_per_second,server_bytes_per_mutex" }
    {
        t = $1 - start; m = held($2); rss = $3
        if (NR == 1) { rss0 = rss }
        rate = NR > 1 && t > last_t ? (m - last_m) / (t - last_t) : ""
        per = m > 0 ? sprintf("%.1f", (rss - rss0) * 1024 / m) : ""
        printf "%.1f,%d,%d,%s,%s\n", t, m, rss, rate == "" ? "" : sprintf("%.0f", rate), per
        last_t = t; last_m = m
    }' "$samples" >"$csv"
echo "wrote $(($(wc -l <"$csv") - 1)) samples to $csv"
