#!/bin/sh
# normalize_deb.sh DEB: gives every member of the .deb's ar container the
# mode 100644. cpack takes each member's mode from its scratch file, and so
# from the umask of whoever packaged it. Anything that is not an ar
# container of whole members is refused before a byte is written.
set -eu
deb=$1
fail() {
    echo "normalize_deb.sh: $deb: $*" >&2
    exit 1
}
# The bytes at OFFSET, COUNT of them, in hex.
bytes_at() {
    dd if="$deb" bs=1 skip="$1" count="$2" 2>/dev/null | od -An -tx1 | tr -d ' \n'
}
[ "$(bytes_at 0 8)" = 213c617263683e0a ] || fail 'not an ar archive: no "!<arch>" magic'
total=$(stat -c %s "$deb")
offset=8
# A member header: name 16, time 12, uid 6, gid 6, mode 8, size 10, "`\n".
while [ "$offset" -lt "$total" ]; do
    [ "$(bytes_at $((offset + 58)) 2)" = 600a ] || fail "no member header at byte $offset"
    size=$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 2>/dev/null | tr -d ' ')
    case $size in
        '' | *[!0-9]*) fail "member size '$size' at byte $offset is not a number" ;;
    esac
    offset=$((offset + 60 + size + size % 2))
done
[ "$offset" -eq "$total" ] || fail "the last member runs past the end"

offset=8
while [ "$offset" -lt "$total" ]; do
    size=$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 2>/dev/null | tr -d ' ')
    printf '100644  ' | dd of="$deb" bs=1 seek=$((offset + 40)) count=8 conv=notrunc 2>/dev/null
    offset=$((offset + 60 + size + size % 2))
done
