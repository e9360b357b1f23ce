#!/usr/bin/env bash
# What a user gets from an install or a package, checked in a scratch
# directory: the files, the program's hardening, and a run of the program
# from where it was unpacked. Nothing is installed on the machine.
#   check_linux_install.sh install|deb|tgz|lintian BUILD_DIR VERSION STATIC(ON|OFF) DEBIAN_ARCH COUNTER EMULATOR_FILE
# lintian: the .deb passes lintian with no error or warning (exit 77, a
# skip, where lintian is not installed).
# COUNTER is a program of the target's that prints how many descriptors it
# finds open at its start. A cross-built program is run through the
# emulator in EMULATOR_FILE (a word a line, empty for a native build), as
# CTest runs the tests.
set -euo pipefail
mode=$1 build=$2 version=$3 static=$4 debian_arch=$5 counter=$6 emulator_file=$7
mapfile -t emulator <"$emulator_file"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/handle-probe-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=()

# lintian's overrides go into the .deb alone.
lintian_overrides=""
[[ $mode == deb ]] && lintian_overrides=$'\nshare/lintian/overrides/handle-probe'
expected_files="bin/handle-probe
share/doc/handle-probe/README.md
share/doc/handle-probe/changelog.gz
share/doc/handle-probe/copyright$lintian_overrides
share/man/man1/handle-probe.1.gz"

# The files under ROOT, against the expected ones.
check_files() {
    local root=$1 found
    found=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    [[ $found == "$expected_files" ]] || failures+=("files under $root: $(tr '\n' ' ' <<<"$found")")
}

# The docs say the objects are compiled for the processor's control-flow
# protection (-fcf-protection on x86, -mbranch-protection=standard on
# arm64) but that the linked program carries no such property, as not
# every object linked in is marked (Debian 12's start files and static C
# library are not), and the linker marks a program only if all are.
# Should the property appear, the docs are wrong: this fails until they,
# and this table, are brought up to date.
case $debian_arch in
    amd64 | i386) properties_the_docs_deny='IBT|SHSTK' ;;
    arm64) properties_the_docs_deny='BTI' ;;
    *) properties_the_docs_deny='' ;;
esac
check_control_flow_property() {
    local program=$1 properties
    # The GNU properties, as "x86 ISA needed: ..." or "AArch64 feature: ...".
    properties=$(readelf -n "$program" | grep -Eo '(x86|AArch64) [^:]+: .*' | paste -sd ';' || true)
    if [[ -n $properties_the_docs_deny ]] &&
        grep -Eq "feature: .*($properties_the_docs_deny)" <<<"$properties"; then
        failures+=("readelf -n shows '$properties', but the docs say the $debian_arch program carries no
${properties_the_docs_deny//|/ or } property: update what they say of CET and BTI, and this check")
    fi
    echo "  readelf -n: ${properties:-no GNU property}"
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
    local report status open_at_start
    # Only the standard streams open, and under emulation the emulator's own
    # descriptors: every other slot of 16 becomes a mutex.
    open_at_start=$(cd "$scratch/run" && ulimit -n 16 && close_inherited_descriptors &&
        "${emulator[@]}" "$counter")
    if ((${#emulator[@]} == 0 && open_at_start != 3)); then
        failures+=("$open_at_start descriptors open at the start, not the 3 standard streams")
    fi
    set +e
    report=$(cd "$scratch/run" && ulimit -n 16 && close_inherited_descriptors &&
        "${emulator[@]}" "$program" ignored)
    status=$?
    set -e
    ((status == 0)) || failures+=("exit status $status")
    [[ $(tail -n 2 <<<"$report" | tr '\n' '|') == "failed: $((16 - open_at_start))|invalid: 1450|" ]] ||
        failures+=("report ends '$(tail -n 2 <<<"$report" | tr '\n' '|')', with $open_at_start open at the start")
    [[ -z $(ls -A "$scratch/run") ]] || failures+=("the run left files behind")
    echo "$program: $(grep -Eo 'Type:[[:space:]]+DYN' <<<"$elf" | tr -s ' '), $(grep -Eo '\(FLAGS_1\).*' <<<"$elf" | tr -s ' '), GNU_RELRO $(grep -c GNU_RELRO <<<"$elf"), .symtab $(grep -c '\.symtab' <<<"$elf"), INTERP $(grep -c 'INTERP' <<<"$elf")"
    echo "  under ulimit -n 16, exit status $status, report ends: $(tail -n 2 <<<"$report" | tr '\n' '|')"
    check_control_flow_property "$program"
}

# The checksums cpack wrote beside the packages hold for them.
check_checksums() {
    local sums
    sums=$(cd "$scratch/packages" && sha256sum -c SHA256SUMS 2>&1) || failures+=("sha256sum -c: $sums")
    echo "$sums"
}

# A compressed page or changelog as Debian's tools make it: gzip -9n, with
# neither a file name nor a time in the header.
check_gzip_header() {
    local file=$1 header
    header=$(od -An -tx1 -N8 "$file" | tr -d ' \n')
    [[ ${header:0:6} == 1f8b08 ]] || failures+=("$file is not gzip")
    (( (0x${header:6:2} & 0x08) == 0 )) || failures+=("$file carries a file name")
    [[ ${header:8:8} == 00000000 ]] || failures+=("$file carries a time")
}

check_documents() {
    local root=$1 doc=$1/share/doc/handle-probe
    check_gzip_header "$root/share/man/man1/handle-probe.1.gz"
    check_gzip_header "$doc/changelog.gz"
    zcat "$doc/changelog.gz" | head -n 1 | grep -q "^handle-probe ($version) " ||
        failures+=("the changelog's first entry is not for $version")
    grep -qx 'License: Expat' "$doc/copyright" || failures+=("the copyright file names no Expat licence")
    grep -q 'Copyright: 2026 The handle-probe authors' "$doc/copyright" ||
        failures+=("the copyright file names no copyright holder")
}

case $mode in
    lintian)
        command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
        "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
        deb=$scratch/packages/handle-probe_${version}_$debian_arch.deb
        # Every tag at lintian's default profile, errors and warnings failing.
        status=0
        report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
        report=$(grep -v '^running with root privileges' <<<"$report" || true)
        ((status == 0)) || failures+=("lintian exit status $status: $report")
        echo "lintian $(lintian --version | awk '{print $2}') on $(basename "$deb"): ${report:-no tags}"
        ;;
    install)
        "${CMAKE:-cmake}" --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
        check_files "$scratch/prefix"
        check_documents "$scratch/prefix"
        check_program "$scratch/prefix/bin/handle-probe"
        ;;
    deb)
        "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
        deb=$scratch/packages/handle-probe_${version}_$debian_arch.deb
        [[ -f $deb ]] || { echo "FAIL: no .deb made"; exit 1; }
        echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
        dpkg-deb -c "$deb"
        fields=$(dpkg-deb -f "$deb")
        for wanted in "Package: handle-probe" "Version: $version" "Section: utils" \
                      "Architecture: $debian_arch" \
                      "Description: find out how many kernel objects one process can hold"; do
            grep -qxF "$wanted" <<<"$fields" || failures+=("control field '$wanted' missing")
        done
        grep -q '^Maintainer: .' <<<"$fields" || failures+=("no Maintainer field")
        if [[ $static == ON ]] && grep -q '^Depends:' <<<"$fields"; then
            failures+=("a static program with dependencies: $(grep '^Depends:' <<<"$fields")")
        elif [[ $static != ON ]] && ! grep -Eq '^Depends: .*libc6 \(>= [0-9.]+\)' <<<"$fields"; then
            failures+=("a dynamic program with no dependency on the C library")
        fi
        grep '^Depends:' <<<"$fields" || echo "Depends: (none)"
        check_checksums
        dpkg-deb -x "$deb" "$scratch/root"
        check_files "$scratch/root/usr"
        check_documents "$scratch/root/usr"
        check_program "$scratch/root/usr/bin/handle-probe"
        ;;
    tgz)
        "${CPACK:-cpack}" -G TGZ --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null
        tgz=$scratch/packages/handle-probe-$version-Linux-$debian_arch.tar.gz
        [[ -f $tgz ]] || { echo "FAIL: no .tar.gz made"; exit 1; }
        echo "$(basename "$tgz"): $(stat -c %s "$tgz") bytes"
        tar -tzvf "$tgz"
        check_checksums
        mkdir "$scratch/root"
        tar -xzf "$tgz" -C "$scratch/root"
        check_files "$scratch/root/handle-probe-$version-Linux-$debian_arch"
        check_documents "$scratch/root/handle-probe-$version-Linux-$debian_arch"
        check_program "$scratch/root/handle-probe-$version-Linux-$debian_arch/bin/handle-probe"
        ;;
    *) echo "unknown mode $mode"; exit 2 ;;
esac

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo PASS
