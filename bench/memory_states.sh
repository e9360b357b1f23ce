#!/usr/bin/env bash
# The memory guard against the kernel: each state made afresh, identically,
# for the plain loop and for the program in turn, a few runs each, and the
# counts side by side. Where the loop is killed at N, memory allowed N.
#   bench/memory_states.sh [--runs N] [--program PATH] [--loop PATH] [--run-seconds S] [STATE...]
# States: limit-4M parent-6M warm-4M warm-8M cache-6M dirty-16M rewrite-16M
# deep-6M cold-4M four-8M set-own set-parent lower-own moved
# Needs root and a memory cgroup hierarchy (version 1 or 2) it may write.
# A run still going after S seconds (120) is ended, and marked h: a program
# the kernel neither kills nor lets finish is a report lost all the same.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=3
run_seconds=120
program=build/linux/src/handle-probe
loop=build/linux/bench/plain_loop_linux
states=()
while (($#)); do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --program) program=$2; shift 2 ;;
        --loop) loop=$2; shift 2 ;;
        --run-seconds) run_seconds=$2; shift 2 ;;
        *) states+=("$1"); shift ;;
    esac
done
((${#states[@]})) || states=(limit-4M parent-6M warm-4M warm-8M cache-6M dirty-16M rewrite-16M
                             deep-6M cold-4M four-8M set-own set-parent lower-own moved)
program=$(realpath "$program") loop=$(realpath "$loop")

# The memory hierarchy: version 1's memory mount, or the unified one.
if root=$(findmnt -n -o TARGET -t cgroup -O memory | head -n 1) && [[ -n $root ]]; then
    unified=0 limit_file=memory.limit_in_bytes usage_file=memory.usage_in_bytes no_limit=-1
else
    root=$(findmnt -n -o TARGET -t cgroup2 | head -n 1)
    unified=1 limit_file=memory.max usage_file=memory.current no_limit=max
    echo +memory >"$root/cgroup.subtree_control" 2>/dev/null || true
fi
[[ -n $root ]] || { echo "no memory cgroup hierarchy is mounted" >&2; exit 1; }
scratch=$(mktemp -d)
base=$root/memory-states-$$
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    wait 2>/dev/null || true
    find "$base" -depth -type d -exec rmdir {} + 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

size() { numfmt --from=iec "$1"; }
set_limit() { echo "$2" >"$1/$limit_file"; [[ $unified == 0 ]] || echo 0 >"$1/memory.swap.max"; }
# Runs a command in the group at $1, from a shell that joins it first, for
# at most run_seconds (then status 124).
in_group() {
    local group=$1; shift
    timeout -k 10 "$run_seconds" sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$@"
}
# The mark of a run's status: k where the kernel killed it, h where it was
# ended for running too long.
mark() { case $1 in 0) ;; 124) echo h ;; *) echo k ;; esac; }

# What four loops hold at once in the group at $1 (version 1): with the
# kernel's out-of-memory kill turned off there, a charge the group cannot
# meet fails instead, after the same reclaim and drain of what the CPUs
# charged ahead, and each loop stops itself holding what it made (--hold)
# rather than dying and leaving it to the others. A loop whose own page
# the kernel took back waits instead, at the fault that reads it again,
# holding what it made as well. Once each has stopped or waits so, with
# nothing made for a second, their descriptors but the three standard
# ones, marked o, are what memory allowed at once; h where that did not
# come in time.
held_by() {
    local pid held total=0
    for pid in "$@"; do
        held=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        total=$((total + held - 3))
    done
    echo "$total"
}
four_loops_at_once() {
    local where=$1 i pid total=-1 last deadline=$((SECONDS + run_seconds)) stopped still=0 pids
    echo 1 >"$where/memory.oom_control"
    for i in 1 2 3 4; do
        in_group "$where" sh -c "ulimit -n 20000; exec \"$loop\" --hold" >/dev/null 2>&1 &
    done
    while :; do
        sleep 0.1
        mapfile -t pids <"$where/cgroup.procs"
        stopped=0
        for pid in "${pids[@]}"; do
            [[ $(cut -d ' ' -f 3 "/proc/$pid/stat" 2>/dev/null) == T ]] && stopped=$((stopped + 1))
        done
        last=$total total=$(held_by "${pids[@]}")
        if ((total == last)) && grep -q '^under_oom 1' "$where/memory.oom_control"; then
            still=$((still + 1))
        else
            still=0
        fi
        ((stopped < 4 && still < 10 && SECONDS < deadline)) || break
    done
    xargs -r kill -KILL <"$where/cgroup.procs" 2>/dev/null || true
    wait 2>/dev/null || true
    if ((stopped < 4 && still < 10)); then echo "${total}h"; else echo "${total}o"; fi
}

# One run of $1 (a program) in state $2: prints the count it reached and
# its mark (above).
run_once() {
    local prog=$1 state=$2 g=$base/run-$RANDOM$RANDOM where status background=
    mkdir -p "$g"
    where=$g
    case $state in
        limit-4M) set_limit "$g" "$(size 4M)" ;;
        parent-6M) set_limit "$g" "$(size 6M)"; where=$g/run; mkdir "$where" ;;
        warm-*) set_limit "$g" "$(size "${state#warm-}")"
                for cpu in $(seq 0 $(($(nproc --all) - 1))); do
                    in_group "$g" taskset -c "$cpu" true 2>/dev/null || true
                done ;;
        cache-6M) set_limit "$g" "$(size 6M)"
                  in_group "$g" dd if=/dev/zero of="$scratch/cache" bs=1M count=2 conv=fdatasync status=none ;;
        dirty-16M) set_limit "$g" "$(size 16M)"
                   in_group "$g" dd if=/dev/zero of="$scratch/cache" bs=1M count=12 status=none ;;
        rewrite-16M) set_limit "$g" "$(size 16M)"
                     in_group "$g" sh -c 'while :; do dd if=/dev/zero of="$0" bs=1M count=64 status=none; done' \
                         "$scratch/big" &
                     background=$! ; sleep 0.5 ;;
        deep-6M) set_limit "$g" "$(size 6M)"; where=$g/a/b/c; mkdir -p "$where" ;;
        cold-4M) set_limit "$g" "$(size 4M)"
                 python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$prog" ;;
        four-8M) set_limit "$g" "$(size 8M)" ;;
        set-own|lower-own|moved) set_limit "$g" "$([[ $state == lower-own ]] && size 1G || echo "$no_limit")" ;;
        set-parent) set_limit "$g" "$no_limit"; where=$g/run; mkdir "$where" ;;
        *) echo "no state $state" >&2; exit 1 ;;
    esac
    cd "$scratch"
    case $state in
        four-8M)
            if [[ $prog == "$loop" && -e $where/memory.oom_control ]]; then
                four_loops_at_once "$where"
            else
                local total=0 marks=
                for i in 1 2 3 4; do
                    (in_group "$where" sh -c "ulimit -n 20000; exec \"$prog\"" >"$scratch/out$i"; echo $? >"$scratch/status$i") &
                done
                wait
                for i in 1 2 3 4; do
                    total=$((total + $(grep -c -E '^[0-9]+$' "$scratch/out$i" || true)))
                    marks+=$(mark "$(cat "$scratch/status$i")")
                done
                case $marks in *h*) marks=h ;; *k*) marks=k ;; esac
                echo "$total$marks"
            fi ;;
        set-own|set-parent|lower-own|moved)
            local small=$base/small-$RANDOM
            mkdir "$small"; set_limit "$small" 2621440
            python3 "$OLDPWD/bench/midrun_reader.py" "$state" "$g" "$small" "$usage_file" \
                "$limit_file" "$run_seconds" sh -c 'echo $$ > "$0/cgroup.procs" && ulimit -n 20000 && exec "$1"' \
                "$where" "$prog" ;;
        *)
            status=0
            in_group "$where" sh -c "ulimit -n 20000; exec \"$prog\"" >"$scratch/out" 2>/dev/null ||
                status=$?
            echo "$(grep -c -E '^[0-9]+$' "$scratch/out" || true)$(mark "$status")" ;;
    esac
    cd - >/dev/null
    [[ -z $background ]] || { pkill -P "$background" 2>/dev/null || true; kill "$background" 2>/dev/null || true; wait "$background" 2>/dev/null || true; }
    sleep 0.2
    find "$g" -depth -type d -exec rmdir {} + 2>/dev/null || true
    find "$base" -maxdepth 1 -name 'small-*' -type d -exec rmdir {} + 2>/dev/null || true
    rm -f "$scratch/cache" "$scratch/big" "$scratch"/out*
}

mkdir -p "$base"
[[ $unified == 0 ]] || echo +memory >"$base/cgroup.subtree_control" 2>/dev/null || true
echo "| state | plain loop | program |"
echo "|---|---|---|"
for state in "${states[@]}"; do
    looped=() guarded=()
    for ((r = 0; r < runs; r++)); do
        looped+=("$(run_once "$loop" "$state")")
        guarded+=("$(run_once "$program" "$state")")
    done
    echo "| $state | ${looped[*]} | ${guarded[*]} |"
done
echo "(a trailing k: killed by the kernel; h: ended after $run_seconds s, neither killed nor done;"
echo " o: four loops' sum, held at once with the group's out-of-memory kill off, on version 1)"
