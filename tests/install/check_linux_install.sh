#!/usr/bin/env bash
# What a user gets from an install or a package, checked in a scratch
# directory: the files, the program's hardening, and a run of the program
# from where it was unpacked. Nothing is installed on the machine.
#   check_linux_install.sh install|deb|tgz BUILD_DIR VERSION STATIC(ON|OFF)
set -euo pipefail
mode=$1 build=$2 version=$3 static=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=()

expected_files="bin/handle-probe
share/doc/handle-probe/README.md
share/man/man1/handle-probe.1"

# The files under ROOT, against the expected ones.
check_files() {
    local root=$1 found
    found=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
    [[ $found == "$expected_files" ]] || failures+=("files under $root: $(tr '\n' ' ' <<<"$found")")
}

close_inherited_descriptors() {
    local fd
    for fd in /proc/"$BASHPID"/fd/*; do
        fd=${fd##*/}
        ((fd > 2)) && eval "exec $fd>&-"
    done
    return 0
}

# A stripped, hardened PIE that runs, and reports, from where it lies.
check_program() {
    local program=$1 elf
    elf=$(readelf -W -h -l -d -S "$program")
    grep -Eq 'Type:[[:space:]]+DYN' <<<"$elf" || failures+=("not a position-independent executable")
    grep -q 'GNU_RELRO' <<<"$elf" || failures+=("no GNU_RELRO segment")
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$elf" || failures+=("not linked with BIND_NOW")
    grep -q '\.symtab' <<<"$elf" && failures+=("not stripped")
    if [[ $static == ON ]] && grep -q 'INTERP' <<<"$elf"; then
        failures+=("needs a program interpreter, though linked statically")
    fi

    mkdir -p "$scratch/run"
    local report status
    set +e
    # Only the standard streams open, so that 13 slots are left for mutexes.
    report=$(cd "$scratch/run" && ulimit -n 16 && close_inherited_descriptors && "$program" ignored)
    status=$?
    set -e
    ((status == 0)) || failures+=("exit status $status")
    [[ $(tail -n 2 <<<"$report" | tr '\n' '|') == "failed: 13|invalid: 1450|" ]] ||
        failures+=("report ends '$(tail -n 2 <<<"$report" | tr '\n' '|')'")
    [[ -z $(ls -A "$scratch/run") ]] || failures+=("the run left files behind")
    echo "$program: $(grep -Eo 'Type:[[:space:]]+DYN' <<<"$elf" | tr -s ' '), $(grep -Eo '\(FLAGS_1\).*' <<<"$elf" | tr -s ' '), GNU_RELRO $(grep -c GNU_RELRO <<<"$elf"), .symtab $(grep -c '\.symtab' <<<"$elf"), INTERP $(grep -c 'INTERP' <<<"$elf")"
    echo "  under ulimit -n 16, exit status $status, report ends: $(tail -n 2 <<<"$report" | tr '\n' '|')"
}

case $mode in
    install)
        "${CMAKE:-cmake}" --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
        check_files "$scratch/prefix"
        check_program "$scratch/prefix/bin/handle-probe"
        ;;
    deb)
        "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
        deb=$(echo "$scratch"/packages/handle-probe_"$version"_*.deb)
        [[ -f $deb ]] || { echo "FAIL: no .deb made"; exit 1; }
        echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
        dpkg-deb -c "$deb"
        fields=$(dpkg-deb -f "$deb")
        for wanted in "Package: handle-probe" "Version: $version" "Section: utils" \
                      "Description: find out how many kernel objects one process can hold"; do
            grep -qxF "$wanted" <<<"$fields" || failures+=("control field '$wanted' missing")
        done
        grep -q '^Maintainer: .' <<<"$fields" || failures+=("no Maintainer field")
        if [[ $static == ON ]] && grep -q '^Depends:' <<<"$fields"; then
            failures+=("a static program with dependencies: $(grep '^Depends:' <<<"$fields")")
        fi
        dpkg-deb -x "$deb" "$scratch/root"
        check_files "$scratch/root/usr"
        check_program "$scratch/root/usr/bin/handle-probe"
        ;;
    tgz)
        "${CPACK:-cpack}" -G TGZ --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
        tgz=$scratch/packages/handle-probe-$version-Linux.tar.gz
        [[ -f $tgz ]] || { echo "FAIL: no .tar.gz made"; exit 1; }
        echo "$(basename "$tgz"): $(stat -c %s "$tgz") bytes"
        tar -tzvf "$tgz"
        mkdir "$scratch/root"
        tar -xzf "$tgz" -C "$scratch/root"
        check_files "$scratch/root/handle-probe-$version-Linux"
        check_program "$scratch/root/handle-probe-$version-Linux/bin/handle-probe"
        ;;
    *) echo "unknown mode $mode"; exit 2 ;;
esac

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo PASS
