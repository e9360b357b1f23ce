#!/usr/bin/env bash
# Builds the whole release twice, from two clones of the last commit at
# different paths, at different times and under different umasks, and
# requires the same bytes from both: every package, each workflow's
# SHA256SUMS, the Linux programs and the .exe. The checksums must hold too.
# Where a file differs, diffoscope (if installed) shows how.
#   check_reproducible.sh [REPOSITORY]   (default: the clone this script is in)
set -euo pipefail
repository=$(realpath "${1:-$(dirname "${BASH_SOURCE[0]}")/../..}")
workflows=(package-linux package-linux-arm64 package-linux-i386 package-linux-armhf
           package-linux-s390x package-windows package-source)
# What the workflows leave in the build tree besides the packages.
programs=(release/src/handle-probe release-arm64/src/handle-probe release-i386/src/handle-probe
          release-armhf/src/handle-probe release-s390x/src/handle-probe
          windows-mingw/src/handle-probe.exe)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-reproducible-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# build NAME UMASK: a fresh clone under $scratch/NAME, and every workflow.
build() {
    local tree=$scratch/$1/handle-probe workflow
    git clone --quiet --no-hardlinks "$repository" "$tree"
    (
        umask "$2"
        cd "$tree"
        for workflow in "${workflows[@]}"; do
            cmake --workflow --preset "$workflow" >"$scratch/$1-$workflow.log" 2>&1 ||
                { echo "FAIL: $workflow in $tree:"; tail -n 40 "$scratch/$1-$workflow.log"; exit 1; }
        done
    )
    # The release set: packages and checksums, not cpack's scratch directory.
    (cd "$tree/build" && find packages -path '*/_CPack_Packages' -prune -o -type f -print &&
        printf '%s\n' "${programs[@]}") | LC_ALL=C sort >"$scratch/$1.files"
}

build first 022
sleep 2  # a later build, so that no time of the build itself can pass unseen
build second-at-a-longer-path 002

first=$scratch/first/handle-probe/build
second=$scratch/second-at-a-longer-path/handle-probe/build
failures=0
if ! cmp -s "$scratch/first.files" "$scratch/second-at-a-longer-path.files"; then
    echo "FAIL: the two builds made different files:"
    diff "$scratch/first.files" "$scratch/second-at-a-longer-path.files" || true
    failures=1
fi
while read -r file; do
    if ! cmp -s "$first/$file" "$second/$file"; then
        echo "FAIL: $file differs between the builds"
        if command -v diffoscope >/dev/null; then
            diffoscope --no-progress "$first/$file" "$second/$file" 2>&1 | head -n 40 || true
        fi
        failures=1
    fi
done <"$scratch/first.files"

for sums in "$first"/packages/*/SHA256SUMS; do
    (cd "$(dirname "$sums")" && sha256sum -c --quiet SHA256SUMS) ||
        { echo "FAIL: sha256sum -c in ${sums#"$first"/}"; failures=1; }
done

echo "SOURCE_DATE_EPOCH $(cd "$first/.." && git log -1 --format=%ct), commit $(cd "$first/.." && git rev-parse --short HEAD)"
echo "sha256 of each file, the same from both builds unless listed above:"
(cd "$first" && xargs sha256sum <"$scratch/first.files")
if ((failures)); then
    exit 1
fi
echo "PASS: $(wc -l <"$scratch/first.files") files, the same bytes from both builds"
