#!/usr/bin/env bash
# README.txt as a Windows user finds it in the unpacked .zip: plain ASCII
# in CR LF lines of at most 78 columns, naming nothing the user does not
# have, with commands that find the program where the .zip puts it, from
# the folder they say to run them in, and that keep the temporary
# folder's path whole when it holds a space.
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
too_long=$(awk 'length > 78 { printf "%d ", NR }' <<<"$text")
[[ -z $too_long ]] || failures+=("lines wider than 78 columns: $too_long")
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

# The program ignores its arguments, so /? or --help starts a full run:
# that is said before the first command that runs it.
first_run=$(grep -nE '^ +.*handle-probe\.exe +(>|`)' <<<"$text" | head -n 1 | cut -d: -f1 || true)
for word in /? --help; do
    said=$(grep -nF -- "$word" <<<"$text" | head -n 1 | cut -d: -f1 || true)
    [[ -n $said && -n $first_run && $said -lt $first_run ]] ||
        failures+=("does not say before the first command that '$word' starts a full run")
done

# What the user is told to type, to run the program, to read the end and
# to delete the report, in the current folder and in the temporary one.
for advice in '    bin\handle-probe.exe > report.txt' \
              '    cmd /c "bin\handle-probe.exe > report.txt"' \
              '    Start-Process -FilePath .\bin\handle-probe.exe `' \
              '        -RedirectStandardOutput report.txt -NoNewWindow -Wait' \
              '    Get-Content report.txt -Tail 2' \
              '    powershell -Command "Get-Content report.txt -Tail 2"' \
              '    bin\handle-probe.exe > "%TEMP%\report.txt"' \
              '    powershell -Command "Get-Content $env:TEMP\report.txt -Tail 2"' \
              '    del "%TEMP%\report.txt"' \
              '        -RedirectStandardOutput $env:TEMP\report.txt -NoNewWindow -Wait' \
              '    Get-Content $env:TEMP\report.txt -Tail 2' \
              '    Remove-Item $env:TEMP\report.txt' \
              'LICENSE.txt'; do
    grep -qF -- "$advice" <<<"$text" || failures+=("lacks '$advice'")
done

# The temporary folder's path often holds a space (C:\Users\First Last\...),
# and may hold a '. Each command line naming %TEMP% or $env:TEMP is split
# into the words a program gets, as cmd (%TEMP% put in first, "..." groups)
# or PowerShell would ($env:TEMP put in outside '...'; "..." and '...'
# group), and again for what powershell -Command or cmd /c is given: the
# report's path must come out as one word. A line naming %TEMP%, or starting with
# powershell, is typed in cmd; any other, in PowerShell.
words() { # SHELL TEXT: the words, each ended by a NUL
    local shell=$1 text=$2 word= quote= have=0 c i
    [[ $shell == cmd ]] && text=${text//%TEMP%/$temp_dir}
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $shell == ps && $quote != "'" && ${text:i:9} == '$env:TEMP' ]]; then
            word+=$temp_dir have=1 i=$((i + 8))
        elif [[ -n $quote ]]; then
            [[ $c == "$quote" ]] && quote= || word+=$c
        elif [[ $c == '"' || ($shell == ps && $c == "'") ]]; then
            quote=$c have=1
        elif [[ $c == ' ' ]]; then
            ((have)) && printf '%s\0' "$word"
            word= have=0
        else
            word+=$c have=1
        fi
    done
    ((have)) && printf '%s\0' "$word"
    return 0
}
innermost_words() { # SHELL TEXT: the words of the program finally run
    local w=()
    mapfile -d '' w < <(words "$1" "$2")
    if [[ ${w[0],,} == powershell && ${w[1]:-} == -Command ]]; then
        mapfile -d '' w < <(words ps "${w[*]:2}")
    elif [[ ${w[0],,} == cmd && ${w[1]:-} == /c ]]; then
        mapfile -d '' w < <(words cmd "${w[*]:2}")
    fi
    printf '%s\n' "${w[@]}"
}
path_stays_whole() { # LINE: the report's path in the temporary folder is one word
    local line=$1 shell=ps
    [[ $line == *%TEMP%* || $line =~ ^\ *powershell\  ]] && shell=cmd
    grep -qxF -- "$temp_dir\\report.txt" < <(innermost_words "$shell" "$line")
}
temp_checked=0
for temp_dir in 'C:\Users\First Last\AppData\Local\Temp' \
                "C:\\Users\\Ann O'Neil\\AppData\\Local\\Temp"; do
    # The check tells the recipe that nests double quotes.
    ! path_stays_whole '    powershell -Command "Get-Content "%TEMP%\report.txt" -Tail 2"' ||
        failures+=("the check of the temporary folder's commands passes what it must not")
    while IFS= read -r line; do
        [[ $line == "    "* && ($line == *%TEMP%* || $line == *'$env:TEMP'*) ]] || continue
        temp_checked=$((temp_checked + 1))
        path_stays_whole "$line" ||
            failures+=("with TEMP at $temp_dir, the report's path comes apart: $line")
    done <<<"$text"
done
temp_checked=$((temp_checked / 2))

if ((${#failures[@]})); then
    printf 'FAIL: README.txt: %s\n' "${failures[@]}"
    exit 1
fi
echo "README.txt: $(wc -l <<<"$text") CR LF lines of ASCII within 78 columns;" \
     "$commands command lines find the program from ${run_from#"$top"}/;" \
     "$temp_checked keep the temporary folder's path whole with a space or a ' in it"
