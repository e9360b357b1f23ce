#!/usr/bin/env bash
# The manual page renders with no warning of any kind.
#   check_man_page.sh PAGE STATIC(ON|OFF)
set -euo pipefail
page=$1 static=$2
warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf 'FAIL: groff -man -ww -z:\n%s\n' "$warnings"
    exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES ENVIRONMENT \
               NOTES EXAMPLES "SEE ALSO"; do
    grep -qxF ".SH $section" "$page" || { echo "FAIL: no $section section"; exit 1; }
done
# What it says of the program's linking is what the build did.
if [[ $static == ON ]]; then linkage="linked statically"; else linkage="linked dynamically"; fi
grep -qF "$linkage" "$page" || { echo "FAIL: the page does not say the program is $linkage"; exit 1; }
echo "PASS: groff -man -ww -z printed nothing; the page says the program is $linkage"
