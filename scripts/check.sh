#!/usr/bin/env bash
# The code checks, each one command:
#   scripts/check.sh format      fail on any layout difference from .clang-format
#   scripts/check.sh format-fix  rewrite the files in that layout
#   scripts/check.sh tidy        clang-tidy with .clang-tidy; any finding fails
#   scripts/check.sh sanitize    the Linux suite under AddressSanitizer and
#                                UndefinedBehaviorSanitizer (the linux-sanitize preset)
#   scripts/check.sh all         all three checks
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

sources() { git ls-files '*.cpp' '*.h' '*.c'; }

check() {
    case $1 in
        format)
            scripts/install-packages.sh clang-format
            sources | xargs clang-format --dry-run -Werror
            echo "format: $(sources | wc -l) files as .clang-format lays them out"
            ;;
        format-fix)
            scripts/install-packages.sh clang-format
            sources | xargs clang-format -i
            ;;
        tidy)
            scripts/install-packages.sh clang-tidy cmake make g++ libgtest-dev
            # The compile database of the Linux build covers src/, bench/
            # and tests/; the Windows-only sources are not in it.
            cmake --preset linux >/dev/null
            run-clang-tidy -p build/linux -quiet -j "$(nproc)" "$PWD/(src|bench|tests)/" \
                >build/linux/clang-tidy.log 2>&1 || { cat build/linux/clang-tidy.log; exit 1; }
            echo "tidy: no findings"
            ;;
        sanitize)
            scripts/install-packages.sh cmake make g++ libgtest-dev groff-base
            cmake --workflow --preset linux-sanitize
            ;;
        all)
            check format
            check tidy
            check sanitize
            ;;
        *) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 2 ;;
    esac
}
check "${1:-all}"
