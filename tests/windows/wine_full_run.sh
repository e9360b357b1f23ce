#!/usr/bin/env bash
# One full run of the Windows program under Wine, in a fresh prefix and a
# fresh working directory, checked line by line as the report streams by.
#   wine_full_run.sh EXE clean|existing_file WINE WINESERVER
set -euo pipefail
exe=$(realpath "$1") case_name=$2 wine=$3 wineserver=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
    # Wine's server and device processes outlive the program and hold its
    # standard streams open; end them so nothing is left behind.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

"$wine" wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
"$wineserver" -w

run_dir=$work/run
mkdir "$run_dir"
if [[ $case_name == existing_file ]]; then
    printf 'left by someone else\n' >"$run_dir/a.txt"
    touch -d '2001-09-09 01:46:40 UTC' "$run_dir/a.txt"
    before=$(stat -c '%i %s %Y %Z' "$run_dir/a.txt")
fi

# Pinned to one CPU (the server inherits it), which makes Wine's handle
# churn about ten times faster than letting it migrate between CPUs.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
start=$(date +%s)
set +e
(cd "$run_dir" && taskset -c "$cpu" "$wine" "$exe" ignored --arguments >"$work/report" 2>"$work/stderr")
status=$?
set -e
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
echo "run took $(( $(date +%s) - start )) s on CPU $cpu, exit status $status"

failures=()
((status == 0)) || failures+=("exit status $status")

# The C runtime writes its text-mode newline, CR LF, to a file.
summary=$(awk '
    BEGIN { count = 0 }
    { sub(/\r$/, "") }
    state == 0 && $0 == count "" { count++; next }
    state == 0 && $0 == "failed: " count { state = 1; next }
    state == 1 && ($0 == "valid" || $0 ~ /^invalid: [0-9]+$/) { state = 2; last = $0; next }
    { bad = NR ": " substr($0, 1, 60); exit }
    END {
        if (bad != "") print "unexpected line " bad
        else if (state != 2) print "report ended early after " count " counts"
        else print "ok " count " " last
    }' "$work/report")
echo "report: $summary"
read -r verdict mutexes last_line <<<"$summary"
if [[ $verdict != ok ]]; then
    failures+=("$summary")
elif ((mutexes < 1000000)); then
    failures+=("only $mutexes mutexes before refusal")
fi

case $case_name in
    clean)
        # A file left behind after a failed creation is Wine's, not ours:
        # the program deletes only what it created. Report it, accept it.
        if [[ -e $run_dir/a.txt ]]; then
            echo "note: a.txt remains ($(stat -c %s "$run_dir/a.txt") bytes) after '$last_line'"
            [[ $last_line == valid ]] && failures+=("a.txt remains after a successful run")
        fi
        ;;
    existing_file)
        [[ $last_line == "invalid: 80" ]] || failures+=("last line '$last_line', want 'invalid: 80'")
        [[ $(cat "$run_dir/a.txt") == "left by someone else" ]] || failures+=("a.txt contents changed")
        [[ $(stat -c '%i %s %Y %Z' "$run_dir/a.txt") == "$before" ]] || failures+=("a.txt metadata changed")
        ;;
    *) failures+=("unknown case $case_name") ;;
esac

# Nothing of this prefix may outlive the run. The look runs without
# WINEPREFIX in its own environment, so it finds only Wine's processes.
leftovers=$(env -u WINEPREFIX bash -c '
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}; pid=${pid%/environ}
        [[ $pid == "$2" ]] && continue
        { tr "\0" "\n" <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1" &&
            echo "$pid $({ tr "\0" " " </proc/$pid/cmdline; } 2>/dev/null)"
    done; true' _ "$WINEPREFIX" $$)
[[ -z $leftovers ]] || failures+=("Wine processes left running: $leftovers")

if [[ -s $work/stderr ]]; then
    echo "stderr:"; head -c 2000 "$work/stderr"
fi
if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo PASS
