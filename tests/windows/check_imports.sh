#!/usr/bin/env bash
# The program needs KERNEL32.dll and msvcrt.dll and nothing else, and takes
# its platform operations and its report printing from them.
set -euo pipefail
exe=$1 objdump=$2 nm=$3

headers=$("$objdump" -f -p "$exe")
failures=()

grep -q 'file format pei-x86-64' <<<"$headers" || failures+=("not a PE32+ x86-64 image")
grep -Eq '^Subsystem[[:space:]]+0+3[[:space:]]' <<<"$headers" || failures+=("not a console program")

# One "DLL function" line per imported function.
imports=$(awk '
    /^[[:space:]]*DLL Name:/ { dll = tolower($3); print dll " -"; next }
    /^[[:space:]]*$/ { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print dll " " $3 }
' <<<"$headers")

while read -r dll; do
    case $dll in
        kernel32.dll|msvcrt.dll) ;;
        *) failures+=("imports $dll") ;;
    esac
done < <(awk '$2 == "-" { print $1 }' <<<"$imports")

for wanted in kernel32.dll:CreateMutexA kernel32.dll:CreateFileA kernel32.dll:GetLastError \
              kernel32.dll:CloseHandle kernel32.dll:DeleteFileA kernel32.dll:GetFileAttributesExA \
              msvcrt.dll:printf msvcrt.dll:puts; do
    grep -qx "${wanted%%:*} ${wanted#*:}" <<<"$imports" || failures+=("${wanted#*:} not imported from ${wanted%%:*}")
done

# MinGW's own formatted output must not be linked in place of the runtime's.
if "$nm" "$exe" 2>/dev/null | grep -Eq '[[:space:]]__mingw_(pformat|vfprintf|vprintf|printf)$'; then
    failures+=("MinGW's replacement printf is linked in")
fi

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    echo "imports:"; sed 's/^/  /' <<<"$imports"
    exit 1
fi
echo "imports: $(awk '$2 == "-" { printf "%s ", $1 }' <<<"$imports")and the eight functions"
