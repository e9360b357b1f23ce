#!/bin/busybox sh
# /init of the VM: sets up cgroup v2 and the ext4 disk, runs every case of
# /vm/cases and writes one tab-separated line per run to the second serial
# port, then powers off. The host bounds the whole boot; a case's programs
# are bounded here, so that a stall is recorded rather than waited out.
# shellcheck shell=dash
# shellcheck disable=SC3043 # busybox sh has local
# shellcheck disable=SC2016 # the sh -c scripts expand their own arguments

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o size=512m tmp /tmp
mount -t cgroup2 none /sys/fs/cgroup

results=/dev/ttyS1
stty -F "$results" raw -echo 2>/dev/null
# One line of results: fields joined by tabs.
say() {
    local IFS="	"
    echo "$*" >"$results"
}

while read -r module; do
    insmod "/lib/modules/$module" || say '*' error "insmod $module failed"
done </lib/modules/load-order
# The VM's own ext4 disk, made by boot.sh and mounted in the guest: the
# programs, and every run's report and working directory.
disk=/disk
programs=$disk/bin reports=$disk/out run_dirs=$disk/work
mkdir -p "$disk"
mount -t ext4 /dev/vda "$disk" || say '*' error "the ext4 disk did not mount"
mkdir -p "$reports" "$run_dirs" /tmp/bin

cgroup=/sys/fs/cgroup/vm
echo '+memory +cpu' >/sys/fs/cgroup/cgroup.subtree_control
mkdir -p "$cgroup"
echo '+memory +cpu' >"$cgroup/cgroup.subtree_control"
cpus=$(nproc)
psi=no
[ -e "$cgroup/memory.pressure" ] && psi=yes
say '*' kernel "release=$(uname -r)" "cpus=$cpus" "memory_pressure=$psi" \
    "uptime=$(cut -d ' ' -f 1 /proc/uptime)" "cmdline=$(cat /proc/cmdline)"

# Centiseconds since boot.
now() {
    local uptime
    read -r uptime _ </proc/uptime
    echo "${uptime%.*}${uptime#*.}"
}

ended() {
    [ ! -e "/proc/$1" ] || grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null
}

# Waits for PID, whose output goes to OUT, and ends it with SIGKILL once OUT
# has not grown for STALL tenths of a second, or after CAP tenths in all.
# A report that is whole only waits for the exit, which with many
# descriptors to close takes a while here. Sets outcome (exited, stalled or
# timeout) and status.
watch() {
    local pid=$1 out=$2 stall=$3 cap=$4 last=-1 still=0 ticks=0 size
    outcome=exited
    while ! ended "$pid"; do
        usleep 100000
        ticks=$((ticks + 1))
        size=$(stat -c %s "$out" 2>/dev/null || echo 0)
        if [ "$size" = "$last" ]; then
            still=$((still + 1))
        else
            still=0 last=$size
        fi
        if [ "$still" -ge "$stall" ] && ! tail -n 2 "$out" | grep -q '^failed: '; then
            outcome=stalled
            break
        fi
        if [ "$ticks" -ge "$cap" ]; then
            outcome=timeout
            break
        fi
    done
    [ "$outcome" = exited ] || kill -9 "$pid" 2>/dev/null
    wait "$pid"
    status=$?
}

# Fresh groups for one run: grandparent, parent and the group itself, with
# the case's limits on the one it names.
new_groups() {
    grandparent=$cgroup/$1
    parent=$grandparent/p
    group=$parent/g
    mkdir "$grandparent" "$parent" "$group" || say "$name" error "could not make $group"
    echo '+memory +cpu' >"$grandparent/cgroup.subtree_control"
    echo '+memory +cpu' >"$parent/cgroup.subtree_control"
    [ -z "$cpu" ] || echo "$cpu 100000" >"$group/cpu.max" || say "$name" error "could not set cpu.max"
    local limited
    case $at in
        parent) limited=$parent ;;
        grandparent) limited=$grandparent ;;
        *) limited=$group ;;
    esac
    [ -z "$high" ] || echo "$high" >"$limited/memory.high"
    [ -z "$max" ] || echo "$max" >"$limited/memory.max"
}

drop_groups() {
    rmdir "$group" "$parent" "$grandparent" 2>/dev/null
}

# The events and the stall time of the group's last run.
group_readings() {
    local oom pressure
    oom=$(sed -n 's/^oom_kill //p' "$group/memory.events")
    pressure=$(sed -n 's/^full .*total=//p' "$group/memory.pressure" 2>/dev/null)
    echo "oom_kill=${oom:-?}	full_stall_us=${pressure:-none}"
}

# Starts PROGRAM... in the group with the case's descriptor limit, working
# directory DIR and stdout to OUT; MODE rmdir removes DIR once inside it.
start_in_group() {
    local dir=$1 out=$2 mode=$3
    shift 3
    sh -c 'echo $$ >"$1/cgroup.procs" && ulimit -n "$2" && cd "$3" &&
           if [ "$4" = rmdir ]; then rmdir "$3" || exit 120; fi && shift 4 && exec "$@"' \
        _ "$group" "$nofile" "$dir" "$mode" "$@" >"$out" 2>"$out.err" </dev/null 9<&- &
    pid=$!
}

# Programs are read from the ext4 disk unless the case copies them to tmpfs.
bin=$programs

prepare_code() {
    if [ "$code" = cold ]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    fi
}

plain_run() {
    new_groups "$name.plain"
    local out=$reports/$name.plain start
    mkdir -p "$run_dirs/$name.plain"
    prepare_code
    start=$(now)
    start_in_group "$run_dirs/$name.plain" "$out" none "$bin/plain_loop"
    watch "$pid" "$out" 15 600
    local time=$(($(now) - start))
    local count
    count=$(awk 'BEGIN { n = 0 } $0 == n "" { n++ } /^failed: [0-9]+$/ { lived = $2 } END { print (lived != "" ? lived : n + 0) }' "$out")
    # Lived: it reached its own end, with the descriptor limit.
    grep -q '^failed: ' "$out" && [ "$outcome" = exited ] && outcome=lived
    # A process with many descriptors may take longer to die than the watch
    # waits: the kill, not the watch, is what ended it.
    [ "$(sed -n 's/^oom_kill //p' "$group/memory.events")" != 0 ] && outcome=killed
    say "$name" plain "outcome=$outcome" "status=$status" "count=$count" "time_cs=$time" "$(group_readings)"
    rm -f "$out" "$out.err"
    drop_groups
}

# Makes the working directory for the situation; prints what must stay as
# it is, or nothing.
prepare_dir() {
    local dir=$1
    mkdir "$dir"
    case $situation in
        existing_file) echo 'left by someone else' >"$dir/a.txt" ;;
        existing_directory) mkdir "$dir/a.txt" ;;
        dangling_symlink) ln -s missing-target "$dir/a.txt" ;;
        read_only_mount)
            if ! mount -t tmpfs -o size=64k "ro-$name" "$dir" || ! mount -o remount,ro "$dir"; then
                say "$name" error "could not make a read-only mount"
            fi
            ;;
    esac
    if [ -L "$dir/a.txt" ] || [ -e "$dir/a.txt" ]; then
        stat -c '%F %i %s %Y %Z' "$dir/a.txt"
    fi
}

# What the run left in DIR: none, untouched (what was there is as it was),
# or what it changed.
left_behind() {
    local dir=$1 before=$2
    if [ -n "$before" ]; then
        if [ "$(stat -c '%F %i %s %Y %Z' "$dir/a.txt" 2>&1)" != "$before" ]; then
            echo changed
        elif [ "$situation" = existing_file ] && [ "$(cat "$dir/a.txt")" != 'left by someone else' ]; then
            echo changed
        else
            echo untouched
        fi
    elif [ ! -e "$dir" ]; then
        echo none
    else
        local names
        names=$(find "$dir" -mindepth 1 -maxdepth 1 -exec basename {} \; | tr '\n' ' ')
        echo "${names:-none}"
    fi
}

program_run() {
    local index=$1 id=$name.run$1
    new_groups "$id"
    local out=$reports/$id dir=$run_dirs/$id before mode=none start
    [ "$situation" = removed_directory ] && mode='rmdir'
    before=$(prepare_dir "$dir")
    local program=$bin/handle-probe
    case $ns in
        remount) set -- /bin/cgroup_namespace --remount ;;
        keep) set -- /bin/cgroup_namespace ;;
        *) set -- ;;
    esac
    if [ -n "$ns" ]; then
        # What the program will see of its group and of the hierarchy.
        local view mounts='{ for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2") print "mount=" $4 " on " $5 }'
        view=$(sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$group" "$@" \
            /bin/sh -c 'echo "cgroup=$(cat /proc/self/cgroup)"; awk "$0" /proc/self/mountinfo' "$mounts" 9<&- |
            tr '\n' '\t')
        say "$name" view "${view%	}"
    fi
    prepare_code
    if [ "$warm" = cpus ]; then
        local cpu=0
        while [ "$cpu" -lt "$cpus" ]; do
            taskset -c "$cpu" sh -c 'echo $$ >"$1/cgroup.procs" && exec true' _ "$group" 9<&-
            cpu=$((cpu + 1))
        done
    fi
    start=$(now)
    start_in_group "$dir" "$out" "$mode" "$@" "$program"
    watch "$pid" "$out" 50 600
    local time=$(($(now) - start))
    # The report: "0" to "N-1", "failed: N", then one last line.
    local shape
    shape=$(awk '
        BEGIN { n = 0 }
        bad { next }
        state == 0 && $0 == n "" { n++; next }
        state == 0 && $0 == "failed: " n { state = 1; next }
        state == 1 { last = $0; state = 2; next }
        { bad = NR }
        END {
            if (!bad && state != 2) bad = "end"
            printf "shape=%s\tcount=%d\tlast=%s\n", (bad ? "bad-at-line-" bad : "ok"), n, last
        }' "$out")
    [ "$(sed -n 's/^oom_kill //p' "$group/memory.events")" != 0 ] && outcome=killed
    local left stderr
    left=$(left_behind "$dir" "$before")
    stderr=$(head -c 200 "$out.err" | tr '\t\n' '  ')
    say "$name" run "index=$index" "outcome=$outcome" "status=$status" "$shape" "time_cs=$time" \
        "left=$left" "$(group_readings)" "stderr=$stderr"
    [ "$situation" = read_only_mount ] && umount "$dir"
    rm -rf "$out" "$out.err" "$dir"
    drop_groups
}

run_case() {
    name=$1
    shift
    max='' high='' at=group nofile=20000 ns='' code='' warm='' situation='' runs=1 cpu=''
    local setting
    for setting in "$@"; do
        case $setting in
            max=* | high=* | at=* | nofile=* | ns=* | code=* | warm=* | situation=* | runs=* | cpu=*)
                eval "${setting%%=*}=\${setting#*=}"
                ;;
            least=* | expect=* | held=* | loop_held=*) ;;  # for the check, on the host
            *) say "$name" error "unknown setting $setting" ;;
        esac
    done
    say "$name" case "$*"
    [ "$(cat /proc/sys/fs/nr_open)" -ge "$nofile" ] || echo "$nofile" >/proc/sys/fs/nr_open
    bin=$programs
    if [ "$code" = warm ]; then
        # On tmpfs, and once run, so that all of its code is in memory.
        cp "$programs/handle-probe" "$programs/plain_loop" /tmp/bin/
        bin=/tmp/bin
        (ulimit -n 64 && cd /tmp && "$bin/handle-probe" && "$bin/plain_loop") >/dev/null </dev/null
    fi
    plain_run
    local index=1
    while [ "$index" -le "$runs" ]; do
        program_run "$index"
        index=$((index + 1))
    done
    say "$name" 'done'
}

while read -r line <&9; do
    case $line in
        '' | '#'*) continue ;;
    esac
    # shellcheck disable=SC2086 # a case is words
    run_case $line
done 9</vm/cases

say '*' end "uptime=$(cut -d ' ' -f 1 /proc/uptime)"
sync
umount "$disk"
poweroff -f
