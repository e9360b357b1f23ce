#!/usr/bin/env bash
# The .zip a Windows user downloads: made by cpack, unpacked in a scratch
# directory, and its program checked as the built one is.
#   check_package.sh BUILD_DIR OBJDUMP NM VERSION
set -euo pipefail
build=$1 objdump=$2 nm=$3 version=$4
here=$(dirname "${BASH_SOURCE[0]}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-zip-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"${CPACK:-cpack}" -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
zip=$scratch/packages/handle-probe-$version-win64.zip
[[ -f $zip ]] || { echo "FAIL: no .zip made"; exit 1; }
echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
unzip -l "$zip"

top=handle-probe-$version-win64
listing=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
if [[ $listing != "$top/LICENSE.txt"$'\n'"$top/README.txt"$'\n'"$top/bin/handle-probe.exe" ]]; then
    echo "FAIL: the .zip holds: $(tr '\n' ' ' <<<"$listing")"
    exit 1
fi
(cd "$scratch/packages" && sha256sum -c SHA256SUMS) || { echo "FAIL: the checksums do not hold"; exit 1; }
unzip -q "$zip" -d "$scratch/root"
root=$scratch/root/$top
sed 's/$/\r/' "$here/../../LICENSE" | cmp - "$root/LICENSE.txt" ||
    { echo "FAIL: LICENSE.txt is not the licence with CR LF line endings"; exit 1; }
bash "$here/check_windows_readme.sh" "$root" "$version"
exe=$scratch/root/$top/bin/handle-probe.exe

if "$objdump" -h "$exe" | grep -q '\.debug_'; then
    echo "FAIL: the packaged program is not stripped"
    exit 1
fi
bash "$here/check_imports.sh" "$exe" "$objdump" "$nm"
bash "$here/check_resources.sh" "$exe" "$objdump" "$version"
echo PASS
