#!/usr/bin/env bash
# README.txt as a Windows user finds it in the unpacked .zip: plain ASCII
# in CR LF lines that fit an 80-column console, naming nothing the user
# does not have, with commands that find the program where the .zip puts
# it, from the folder they say to run them in.
#   check_windows_readme.sh UNPACKED_TOP_FOLDER VERSION
set -euo pipefail
top=$1 version=$2
readme=$top/README.txt
[[ -f $readme ]] || { echo "FAIL: no README.txt in the .zip"; exit 1; }
failures=()

# Line endings: CR LF on every line, the last one included, and no CR
# anywhere else.
[[ $(tail -c 2 "$readme" | od -An -tx1 | tr -d ' \n') == 0d0a ]] ||
    failures+=("the last line does not end in CR LF")
bad_endings=$(LC_ALL=C awk '!/\r$/ || /\r./ { printf "%d ", NR }' "$readme")
[[ -z $bad_endings ]] || failures+=("lines not ending in CR LF: $bad_endings")

text=$(tr -d '\r' <"$readme")
too_long=$(awk 'length > 79 { printf "%d ", NR }' <<<"$text")
[[ -z $too_long ]] || failures+=("lines wider than 79 columns: $too_long")
not_plain=$(LC_ALL=C grep -n '[^ -~]' <<<"$text" | cut -d: -f1 | tr '\n' ' ' || true)
[[ -z $not_plain ]] || failures+=("lines with tabs or characters beyond ASCII: $not_plain")

grep -qF "handle-probe $version" <<<"$text" || failures+=("the version $version is not named")

# Nothing of the repository or of Linux: a user of the .zip has none of it.
for word in src/ tests/ scripts/ cmake/ bench/ build/ .ci preset apt-get sudo README.md .sh \
            sha256sum; do
    grep -qiF -- "$word" <<<"$text" && failures+=("names '$word'")
done

# The folder the commands are run in, as the README names it: the folder
# of a file in the .zip.
anchor=$(grep -oE 'in the folder that holds (this )?[A-Za-z0-9_.\\-]+' <<<"$text" | head -n 1 || true)
if [[ -z $anchor ]]; then
    failures+=("no 'in the folder that holds ...' to say where the commands run")
    run_from=$top
else
    anchor_file=${anchor##* }
    anchor_file=${anchor_file%.}
    if [[ -e $top/${anchor_file//\\//} ]]; then
        run_from=$(dirname "$top/${anchor_file//\\//}")
    else
        failures+=("the commands' folder is named by $anchor_file, which the .zip lacks")
        run_from=$top
    fi
fi

# Every file named is in the .zip, or is one the program or the commands
# make: a.txt, report.txt (also in the temporary folder). On a command
# line, an indented one, paths are taken from the commands' folder.
commands=0
while IFS= read -r line; do
    is_command=0
    [[ $line == "    "* ]] && is_command=1
    while read -r name; do
        [[ -n $name ]] || continue
        case $name in
            '%TEMP%\report.txt' | '$env:TEMP\report.txt' | a.txt | report.txt) continue ;;
        esac
        path=${name#.\\}
        path=${path//\\//}
        base=$top
        if ((is_command)); then
            base=$run_from
            [[ $name == *.exe ]] && commands=$((commands + 1))
        fi
        [[ -e $base/$path ]] || failures+=("names $name, which is not at ${base#"$top"}/$path in the .zip: $line")
    done < <(grep -oE '[^ "()`]*\.(txt|exe|md)' <<<"$line" || true)
done <<<"$text"

# PowerShell runs nothing from the current folder without .\ before it.
while IFS= read -r line; do
    [[ $line =~ -FilePath\ +([^ ]+) && ${BASH_REMATCH[1]} != .\\* ]] &&
        failures+=("a PowerShell path without .\\: $line")
done <<<"$text"

# What the user is told to type, to run the program and to read the end.
for advice in '    bin\handle-probe.exe > report.txt' \
              '    cmd /c "bin\handle-probe.exe > report.txt"' \
              '    Start-Process -FilePath .\bin\handle-probe.exe `' \
              '        -RedirectStandardOutput report.txt -NoNewWindow -Wait' \
              '    Get-Content report.txt -Tail 2' \
              'LICENSE.txt'; do
    grep -qF -- "$advice" <<<"$text" || failures+=("lacks '$advice'")
done

if ((${#failures[@]})); then
    printf 'FAIL: README.txt: %s\n' "${failures[@]}"
    exit 1
fi
echo "README.txt: $(wc -l <<<"$text") CR LF lines of ASCII within 79 columns;" \
     "$commands command lines find the program from ${run_from#"$top"}/"
