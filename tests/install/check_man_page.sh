#!/usr/bin/env bash
# The manual page renders with no warning of any kind.
#   check_man_page.sh PAGE
set -euo pipefail
page=$1
warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf 'FAIL: groff -man -ww -z:\n%s\n' "$warnings"
    exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES ENVIRONMENT \
               NOTES EXAMPLES "SEE ALSO"; do
    grep -qxF ".SH $section" "$page" || { echo "FAIL: no $section section"; exit 1; }
done
echo "PASS: groff -man -ww -z printed nothing"
