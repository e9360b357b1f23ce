#!/usr/bin/env bash
# Boots Debian 12's kernel under qemu with cgroup v2 and runs every case of
# tests/vm/cases inside it, in one boot; writes OUT/<case>.txt for each case
# that ran, and OUT/summary.txt. The programs must be static: the VM has no
# C library.
#   boot.sh OUT KERNEL_CACHE PROGRAM PLAIN_LOOP CGROUP_NAMESPACE
# Exits 77 (skipped) where qemu, busybox or the kernel cannot be had, and
# leaves the reason in OUT/skipped for the cases' checks.
# HANDLE_PROBE_VM_TIMEOUT bounds the boot in seconds (default 600);
# HANDLE_PROBE_VM_CASES names another table of cases (to run a few by hand);
# HANDLE_PROBE_VM_APPEND adds to the kernel's command line (psi=0), and
# HANDLE_PROBE_VM_CPUS sets the VM's CPUs (default 2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1 cache=$2 program=$3 plain_loop=$4 cgroup_namespace=$5
bound=${HANDLE_PROBE_VM_TIMEOUT:-600}
cases=${HANDLE_PROBE_VM_CASES:-$here/cases}

mkdir -p "$out"
rm -f "$out"/*.txt "$out/skipped"
skip() {
    echo "skipped: $*"
    echo "$*" >"$out/skipped"
    exit 77
}

for tool in qemu-system-x86_64 mkfs.ext4 cpio gzip timeout readelf; do
    command -v "$tool" >/dev/null || skip "no $tool (see scripts/test.sh for the packages)"
done
# Debian's busybox-static; the plain busybox package is linked dynamically.
busybox=/bin/busybox
[[ -x $busybox ]] || skip "no $busybox (package busybox-static)"
for binary in "$busybox" "$program" "$plain_loop" "$cgroup_namespace"; do
    [[ -x $binary ]] || { echo "FAIL: no program $binary"; exit 1; }
    if readelf -l "$binary" | grep -q 'Requesting program interpreter'; then
        [[ $binary == "$busybox" ]] && skip "$busybox is linked dynamically (install busybox-static)"
        echo "FAIL: $binary is linked dynamically, and the VM has no C library"
        exit 1
    fi
done

set +e
kernel=$(bash "$here/fetch_kernel.sh" "$cache" 2>"$out/fetch.log")
fetched=$?
set -e
((fetched != 77)) || skip "Debian's kernel could not be had in $cache: $(sed -n 's/^skipped: //p' "$out/fetch.log")"
((fetched == 0)) || cat "$out/fetch.log"
((fetched == 0)) || { echo "FAIL: fetching the kernel into $cache"; exit 1; }

work=$out/work
rm -rf "$work"
mkdir -p "$work/root/bin" "$work/root/lib/modules" "$work/root/vm" "$work/root/proc" \
    "$work/root/sys" "$work/root/dev" "$work/root/tmp" "$work/disk/bin"
cp "$busybox" "$work/root/bin/busybox"
cp "$cgroup_namespace" "$work/root/bin/cgroup_namespace"
cp "$kernel"/modules/*.ko "$kernel/load-order" "$work/root/lib/modules/"
cp "$here/guest_init.sh" "$work/root/init"
cp "$cases" "$work/root/vm/cases"
chmod 755 "$work/root/init"
(cd "$work/root" && find . | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$work/initramfs.gz"

# The programs run from ext4, so that with the page cache dropped their code
# is read in again, charged to the group that runs them.
cp "$program" "$work/disk/bin/handle-probe"
cp "$plain_loop" "$work/disk/bin/plain_loop"
truncate -s 256M "$work/disk.img"
mkfs.ext4 -q -F -d "$work/disk" "$work/disk.img"

append="console=ttyS0 panic=-1 quiet ${HANDLE_PROBE_VM_APPEND:-}"
# memory.pressure needs pressure stall information, off by default in some
# kernels, unless the boot turns it off on purpose.
[[ $append == *psi=* ]] || ! grep -qx 'CONFIG_PSI_DEFAULT_DISABLED=y' "$kernel/config" ||
    append+=" psi=1"

# Debian's kernel did not boot under the paravirtual KVM of the machines
# this runs on (it hung, or stopped with an emulation failure); TCG boots it
# everywhere, so always TCG.
qemu=(qemu-system-x86_64 -accel tcg -m 2048 -smp "${HANDLE_PROBE_VM_CPUS:-2}" -nic none -nographic -no-reboot
      -kernel "$kernel/vmlinuz" -initrd "$work/initramfs.gz" -append "$append"
      -drive "file=$work/disk.img,if=virtio,format=raw"
      -serial mon:stdio -serial "file:$work/results.raw")
echo "booting $(basename "$kernel") under TCG, bounded to ${bound}s"
: >"$work/results.raw"
start=$(date +%s.%N)
set +e
timeout --kill-after=10 "$bound" "${qemu[@]}" </dev/null >"$work/console.log" 2>&1
qemu_status=$?
set -e
seconds=$(awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { printf "%.1f", end - start }')
tr -d '\r' <"$work/results.raw" >"$work/results.txt"

# A VM that stops early or hangs fails the cases it did not finish, in
# their own tests; this one fails where nothing could be run at all.
failed=0
if ((qemu_status == 124 || qemu_status == 137)); then
    echo "the VM did not end within ${bound}s"
elif ((qemu_status != 0)); then
    echo "qemu ended with status $qemu_status"
fi
grep -q $'^\\*\tend' "$work/results.txt" || echo "the VM stopped before its last case"
grep -q $'^\\*\tkernel' "$work/results.txt" || { echo "FAIL: the VM ran no case"; failed=1; }
if grep $'^\\*\terror' "$work/results.txt"; then
    echo "FAIL: the VM could not be set up"
    failed=1
fi

# One file per case that ended in the VM.
while read -r name _; do
    [[ -z $name || $name == '#'* ]] && continue
    if grep -q "^$name"$'\tdone$' "$work/results.txt"; then
        { grep "^\\*"$'\tkernel' "$work/results.txt"; grep "^$name"$'\t' "$work/results.txt"; } \
            >"$out/$name.txt"
    fi
done <"$cases"

# A table: per case the plain loop's end, then each run of the program.
table() {
    awk -F '\t' '
        function field(key,   i) {
            for (i = 3; i <= NF; i++) if (index($i, key "=") == 1) return substr($i, length(key) + 2)
            return ""
        }
        function seconds(cs) { return sprintf("%d.%02d s", cs / 100, cs % 100) }
        $1 == "*" { next }
        $2 == "plain" {
            row[$1] = sprintf("%-24s %-7s %7s |", $1, field("outcome"), field("count"))
            order[++cases] = $1
        }
        $2 == "run" {
            run = field("outcome") == "exited" ? field("last") : field("outcome")
            row[$1] = row[$1] sprintf(" %7s %-13s %3s %7s |", field("count"), run, field("status"),
                                      seconds(field("time_cs")))
        }
        END {
            printf "%-24s %-15s | %s\n", "case", "plain loop", "program: failed: N, last line, status, time"
            for (i = 1; i <= cases; i++) print row[order[i]]
        }' "$1"
}

{
    echo "boot and all cases: ${seconds}s, qemu status $qemu_status"
    table "$work/results.txt"
    echo
    cat "$work/results.txt"
} >"$out/summary.txt"
cat "$out/summary.txt"
if ((failed)); then
    echo "== the console's last lines:"
    tail -n 40 "$work/console.log"
fi
exit "$failed"
