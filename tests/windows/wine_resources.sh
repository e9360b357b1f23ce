#!/usr/bin/env bash
# Writes the CTest resource file for the full Wine runs: one slot per CPU
# this process may use, less one left for everything else, and the memory
# available now in GiB. Each run takes one CPU and a few GiB (the Wine
# server grows to about 2.1 GB holding a full handle table).
#   wine_resources.sh OUTPUT
set -euo pipefail
out=$1

cpus=()
IFS=, read -ra ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
for range in "${ranges[@]}"; do
    first=${range%-*} last=${range#*-}
    for ((cpu = first; cpu <= last; cpu++)); do cpus+=("$cpu"); done
done
# Leave the first CPU to the build, the Linux runs and the rest of the machine.
((${#cpus[@]} > 1)) && cpus=("${cpus[@]:1}")

# Less 2 GiB for everything else, but always room for one run.
memory_gib=$(awk '/^MemAvailable:/ { gib = int($2 / 1048576) - 2; print (gib < 3 ? 3 : gib) }' /proc/meminfo)

{
    printf '{"version": {"major": 1, "minor": 0}, "local": [{\n  "cpus": ['
    sep=
    for cpu in "${cpus[@]}"; do printf '%s{"id": "%s", "slots": 1}' "$sep" "$cpu"; sep=", "; done
    printf '],\n  "memory_gib": [{"id": "0", "slots": %d}]\n}]}\n' "$memory_gib"
} >"$out"
