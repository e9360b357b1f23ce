#!/usr/bin/env bash
# Checks one case's results from the VM (boot.sh): every run of the program
# must end by itself with status 0 and a report of exactly "0" to "N-1",
# "failed: N" and one last line, in bounded time, leaving nothing behind.
# Where the plain loop lived, the program must reach the same N and give
# the situation's line; where the plain loop was killed, stalled, or held
# back on memory for longer than the case allows, the
# guard must have stopped the program first, at 70 % of the plain loop's
# count or more, with "valid", and before it was held up on memory.
#   check_case.sh RESULTS_DIR CASE
# Exits 77 (skipped) where the VM could not be booted here.
set -euo pipefail
results=$1 name=$2

if [[ -e $results/skipped ]]; then
    echo "skipped: $(cat "$results/skipped")"
    exit 77
fi
file=$results/$name.txt
if [[ ! -s $file ]]; then
    echo "FAIL: no results for $name: the VM did not finish this case (see $results/summary.txt)"
    exit 1
fi
cat "$file"

# As in the Windows runs: what the Linux program says with the table full.
# shellcheck source=SCRIPTDIR/../support/situation_answers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/situation_answers.sh"
# A run that ended by itself but took longer than this would mean a hang.
bound_cs=6000
least_percent=70
# A run the guard stops in time is not held up on memory: runs that meet no
# limit show none to a few milliseconds of memory.pressure's "full" stall,
# runs throttled at memory.high seconds. A case may set another bound
# (held=MS), for a limit the guard can only learn of by being held up.
stall_bound_us=1000000

seconds() {
    printf '%d.%02d' $(($1 / 100)) $(($1 % 100))
}

failures=()
declare -A plain=()
runs=0 situation='' expect_killed=0 loop_held_cs=0 run_bound_given=0
# Fills the associative array named $1 from KEY=VALUE fields.
read_fields() {
    local -n into=$1
    shift
    local field
    for field in "$@"; do
        # shellcheck disable=SC2034 # a name for the caller's array
        into[${field%%=*}]=${field#*=}
    done
}
while IFS=$'\t' read -r -a fields; do
    [[ ${fields[0]} == "$name" ]] || continue
    case ${fields[1]} in
        case)
            [[ ${fields[2]:-} =~ (^| )situation=([a-z_]+) ]] && situation=${BASH_REMATCH[2]}
            [[ ${fields[2]:-} =~ (^| )least=([0-9]+) ]] && least_percent=${BASH_REMATCH[2]}
            [[ ${fields[2]:-} =~ (^| )expect=killed ]] && expect_killed=1
            [[ ${fields[2]:-} =~ (^| )held=([0-9]+) ]] && stall_bound_us=$((BASH_REMATCH[2] * 1000)) run_bound_given=1
            [[ ${fields[2]:-} =~ (^| )loop_held=([0-9]+) ]] && loop_held_cs=$((BASH_REMATCH[2] / 10))
            ;;
        plain) read_fields plain "${fields[@]:2}" ;;
        run)
            runs=$((runs + 1))
            declare -A "run_$runs=()"
            read_fields "run_$runs" "${fields[@]:2}"
            ;;
        error) failures+=("in the VM: ${fields[*]:2}") ;;
    esac
done <"$file"

((runs > 0)) || failures+=("the program never ran")
[[ -n ${plain[outcome]:-} ]] || failures+=("the plain loop never ran")
if [[ -n $situation ]]; then
    want_last=${expected_last[$situation]:-}
    [[ -n $want_last ]] || failures+=("unknown situation $situation")
    want_left=none
    [[ $situation == existing_* || $situation == dangling_symlink ]] && want_left=untouched
else
    want_last="invalid: 1450" want_left=none
fi

plain_count=${plain[count]:-0}
case ${plain[outcome]:-} in
    # A plain loop held back on memory for longer than a run the guard stops
    # in time may be met its table only by being throttled at memory.high,
    # hold after hold: it was limited all the same.
    # Booted without pressure figures, its run time stands for that.
    lived)
        if [[ ${plain[full_stall_us]:-} == none ]]; then
            limited=$(((loop_held_cs > 0 && plain[time_cs] > loop_held_cs) ? 1 : 0))
        else
            limited=$(((${plain[full_stall_us]:-0} > stall_bound_us) ? 1 : 0))
        fi
        ;;
    killed | stalled | timeout) limited=1 ;;
    *)
        failures+=("the plain loop ended '${plain[outcome]:-}' with status ${plain[status]:-}")
        limited=0
        ;;
esac
if [[ -n $situation ]] && ((limited)); then
    failures+=("the plain loop did not live without a limit (${plain[outcome]} after $plain_count)")
fi

for ((i = 1; i <= runs; i++)); do
    declare -n run=run_$i
    what="run $i"
    # A limit the guard cannot see, and that kills before anything slows:
    # shown as such, so that a change either way is noticed.
    if ((expect_killed)); then
        [[ ${run[outcome]} == killed ]] ||
            failures+=("$what: ${run[outcome]} where a limit out of the guard's sight was to kill it")
        unset -n run
        continue
    fi
    if [[ ${run[outcome]} != exited ]]; then
        failures+=("$what: ${run[outcome]} after $(seconds "${run[time_cs]}") s, at ${run[count]} mutexes (status ${run[status]}, oom_kill ${run[oom_kill]})")
        continue
    fi
    ((run[status] == 0)) || failures+=("$what: exit status ${run[status]}")
    [[ ${run[shape]} == ok ]] || failures+=("$what: the report's shape is wrong (${run[shape]})")
    [[ ${run[left]} == "$want_left" ]] || failures+=("$what: left '${run[left]}' where '$want_left' was due")
    ((run[time_cs] <= bound_cs)) || failures+=("$what: took $(seconds "${run[time_cs]}") s")
    if [[ ${run[full_stall_us]} =~ ^[0-9]+$ ]] && ((run[full_stall_us] > stall_bound_us)); then
        failures+=("$what: held up on memory for $((run[full_stall_us] / 1000)) ms (memory.pressure), $(seconds "${run[time_cs]}") s in all")
    elif [[ ${run[full_stall_us]} == none ]] && ((run_bound_given && run[time_cs] * 10000 > stall_bound_us)); then
        failures+=("$what: ran for $(seconds "${run[time_cs]}") s with no pressure figure, more than a hold allows")
    fi
    if ((limited)); then
        [[ ${run[last]} == valid ]] || failures+=("$what: last line '${run[last]}' where the guard should have stopped it ('valid')")
        ((run[count] * 100 >= plain_count * least_percent)) ||
            failures+=("$what: failed: ${run[count]}, below $least_percent % of the plain loop's $plain_count")
    else
        [[ ${run[last]} == "$want_last" ]] || failures+=("$what: last line '${run[last]}', expected '$want_last'")
        ((run[count] == plain_count)) ||
            failures+=("$what: failed: ${run[count]}, where the plain loop made all $plain_count")
    fi
    unset -n run
done

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
if ((expect_killed)); then
    echo "$name: killed, as a limit out of the guard's sight kills any program"
    exit 0
fi
echo "$name: the plain loop ${plain[outcome]} at $plain_count; the program's $runs run(s) passed"
