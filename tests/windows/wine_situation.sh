#!/usr/bin/env bash
# One situation met by both programs: the Linux program first, then a full
# run of the Windows program under Wine in a fresh prefix, each in a working
# directory prepared the same way. Both must end their report with the same
# line, the one expected for the situation, and leave what was there alone
# and nothing where nothing was.
#   wine_situation.sh EXE LINUX_PROGRAM SITUATION WINE WINESERVER
# SITUATION: fresh existing_file existing_directory dangling_symlink
#            read_only_mount removed_directory
# Exits 77 (skipped) where the situation cannot be made here.
set -euo pipefail
exe=$(realpath "$1") linux_program=$2 situation=$3 wine=$4 wineserver=$5

# shellcheck source=SCRIPTDIR/../support/situation_answers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/situation_answers.sh"
want=${expected_last[$situation]:-}
[[ -n $want ]] || { echo "unknown situation $situation"; exit 2; }
if [[ ! -x $linux_program ]]; then
    echo "FAIL: no Linux program at $linux_program to compare with (build the linux preset first)"
    exit 1
fi
if [[ $situation == read_only_mount ]] && ! unshare --mount true 2>/dev/null; then
    echo "skipped: a read-only mount needs a mount namespace, which this user may not make"
    exit 77
fi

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

# Makes a working directory for the situation; prints what must stay as it
# is (stat of a.txt), or nothing.
prepare() {
    local dir=$1
    mkdir "$dir"
    case $situation in
        existing_file) printf 'left by someone else\n' >"$dir/a.txt" ;;
        existing_directory) mkdir "$dir/a.txt" ;;
        dangling_symlink) ln -s missing-target "$dir/a.txt" ;;
    esac
    if [[ -L $dir/a.txt || -e $dir/a.txt ]]; then
        touch -h -d '2001-09-09 01:46:40 UTC' "$dir/a.txt"
        stat -c '%F %i %s %Y %Z' "$dir/a.txt"
    fi
}

# Runs COMMAND... with DIR as its working directory, in the situation.
run_in_situation() {
    local dir=$1
    shift
    case $situation in
        read_only_mount)
            unshare --mount --propagation private bash -c '
                dir=$1; shift
                mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" && cd "$dir" && "$@"
            ' _ "$dir" "$@"
            ;;
        removed_directory)
            # Linux: removed before the start, which is the same situation
            # when the file probe comes. The Wine run removes it mid-run.
            (cd "$dir" && rmdir "$dir" && "$@")
            ;;
        *) (cd "$dir" && "$@") ;;
    esac
}

failures=()

# Whatever was there before either run must be exactly as it was.
check_left_alone() {
    local who=$1 dir=$2 before=$3 last=$4
    if [[ -n $before ]]; then
        [[ $(stat -c '%F %i %s %Y %Z' "$dir/a.txt" 2>&1) == "$before" ]] ||
            failures+=("$who changed the existing a.txt")
        if [[ $situation == existing_file ]]; then
            [[ $(cat "$dir/a.txt") == "left by someone else" ]] || failures+=("$who changed a.txt's contents")
        fi
    elif [[ -L $dir/a.txt || -e $dir/a.txt ]]; then
        # Wine makes the file before it finds no handle for it; the program
        # must delete that empty file itself.
        failures+=("$who left a.txt ($(stat -c '%F, %s bytes' "$dir/a.txt")) behind after '$last'")
    fi
}

# The Linux program, with a small table so that it takes no time.
linux_dir=$work/linux-run
linux_before=$(prepare "$linux_dir")
set +e
run_in_situation "$linux_dir" bash -c 'ulimit -n 64 && exec "$0"' "$(realpath "$linux_program")" \
    >"$work/linux-report" 2>"$work/linux-stderr"
linux_status=$?
set -e
linux_last=$(tail -n 1 "$work/linux-report")
((linux_status == 0)) || failures+=("Linux program's exit status $linux_status")
[[ -e $linux_dir ]] && check_left_alone Linux "$linux_dir" "$linux_before" "$linux_last"

# Wine's own start-up of a new prefix now and then dies on its way out (an
# assertion in the dynamic loader's exit path), before our program has run.
# That says nothing about the program: make the prefix anew, up to three
# times, and fail only if Wine never comes up.
for attempt in 1 2 3; do
    if "$wine" wineboot --init >"$work/wineboot.log" 2>&1; then
        "$wineserver" -w
        break
    fi
    echo "Wine's prefix start-up failed (attempt $attempt):"
    cat "$work/wineboot.log"
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ((attempt < 3)) || exit 1
done

# Pinned to one CPU (the server inherits it), which makes Wine's handle
# churn about ten times faster than letting it migrate between CPUs. Under
# CTest's resource allocation the CPU is the one allotted to this test.
if [[ ${CTEST_RESOURCE_GROUP_0_CPUS:-} =~ id:([0-9]+) ]]; then
    cpu=${BASH_REMATCH[1]}
else
    cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
fi
wine_dir=$work/run
wine_before=$(prepare "$wine_dir")
start=$(date +%s)
set +e
if [[ $situation == removed_directory ]]; then
    (cd "$wine_dir" && exec taskset -c "$cpu" "$wine" "$exe" ignored --arguments) \
        >"$work/report" 2>"$work/stderr" &
    wine_pid=$!
    # Remove the directory once the program is in its loop.
    while kill -0 "$wine_pid" 2>/dev/null && [[ ! -s $work/report ]]; do sleep 0.2; done
    rmdir "$wine_dir"
    wait "$wine_pid"
else
    run_in_situation "$wine_dir" taskset -c "$cpu" "$wine" "$exe" ignored --arguments \
        >"$work/report" 2>"$work/stderr"
fi
status=$?
set -e
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
echo "Wine run took $(( $(date +%s) - start )) s on CPU $cpu, exit status $status"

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
read -r verdict mutexes wine_last <<<"$summary"
if [[ $verdict != ok ]]; then
    failures+=("$summary")
    wine_last="(none)"
elif ((mutexes < 1000000)); then
    failures+=("only $mutexes mutexes before refusal")
fi
[[ -e $wine_dir ]] && check_left_alone Wine "$wine_dir" "$wine_before" "$wine_last"

echo "situation $situation: Linux '$linux_last', Wine '$wine_last' after $mutexes mutexes, expected '$want'"
[[ $wine_last == "$linux_last" ]] || failures+=("Linux and Wine differ")
[[ $linux_last == "$want" ]] || failures+=("Linux's last line is not '$want'")
[[ $wine_last == "$want" ]] || failures+=("Wine's last line is not '$want'")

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

for log in linux-stderr stderr; do
    if [[ -s $work/$log ]]; then
        echo "$log:"; head -c 2000 "$work/$log"
    fi
done
if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo PASS
