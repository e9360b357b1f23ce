#!/bin/sh
# normalize_deb.sh DEB: gives every member of the .deb's ar container the
# mode 100644. cpack takes each member's mode from its scratch file, and so
# from the umask of whoever packaged it.
set -eu
deb=$1
total=$(stat -c %s "$deb")
offset=8  # past "!<arch>\n"
while [ "$offset" -lt "$total" ]; do
    # A member header: name 16, time 12, uid 6, gid 6, mode 8, size 10, "`\n".
    size=$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 2>/dev/null | tr -d ' ')
    printf '100644  ' | dd of="$deb" bs=1 seek=$((offset + 40)) count=8 conv=notrunc 2>/dev/null
    offset=$((offset + 60 + size + size % 2))
done
