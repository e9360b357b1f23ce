#!/usr/bin/env bash
# The program carries its version information and its manifest as
# resources, with the project's version.
#   check_resources.sh EXE OBJDUMP VERSION
set -euo pipefail
exe=$1 objdump=$2 version=$3
failures=()

"$objdump" -h "$exe" | grep -q '[[:space:]]\.rsrc[[:space:]]' || failures+=("no resource section")

# Version strings are UTF-16: each name is followed by its value.
strings=$(strings -el "$exe")
for pair in "FileVersion=$version" "ProductVersion=$version" "ProductName=handle-probe" \
            "OriginalFilename=handle-probe.exe"; do
    grep -A1 -xF "${pair%%=*}" <<<"$strings" | tail -n 1 | grep -qxF "${pair#*=}" ||
        failures+=("${pair%%=*} is not '${pair#*=}'")
done
for name in FileDescription LegalCopyright; do
    grep -qxF "$name" <<<"$strings" || failures+=("no $name")
done
grep -A1 -xF LegalCopyright <<<"$strings" | grep -q 'handle-probe authors' ||
    failures+=("LegalCopyright does not name the authors")

manifest=$(strings -n 8 "$exe")
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest" || failures+=("no asInvoker manifest")
# The supportedOS id of Windows 10 and 11.
grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' <<<"$manifest" || failures+=("no supportedOS Windows 10/11")

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "resources: version $version, manifest asInvoker, Windows 10/11"
