#!/usr/bin/env bash
# Fetches Debian 12's own kernel, the package that linux-image-amd64 depends
# on, into CACHE and keeps of it only what the VM boots with: vmlinuz, its
# config, and the modules the virtio disk and ext4 need with what they
# depend on, in the order they load. Prints the kernel's directory: the
# current one, or without apt the one fetched last.
#   fetch_kernel.sh CACHE
# Exits 77 where no kernel can be had (no apt, not in the lists).
set -euo pipefail
cache=$1

skip() {
    echo "skipped: $*" >&2
    exit 77
}

# A kernel fetched before, for when apt cannot say which is current.
cached() {
    local newest
    newest=$(find "$cache" -mindepth 2 -maxdepth 2 -name load-order -printf '%T@ %h\n' 2>/dev/null |
        sort -n | tail -n 1 | cut -d ' ' -f 2-)
    [[ -n $newest && -s $newest/vmlinuz ]] || return 1
    echo "$newest"
}

for tool in apt-cache apt-get dpkg-deb; do
    command -v "$tool" >/dev/null || { cached || skip "no $tool to fetch the kernel with"; exit 0; }
done
command -v busybox >/dev/null || skip "no busybox (package busybox-static) for depmod"

image_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
package=$(image_package)
if [[ -z $package ]] && ((EUID == 0)); then
    apt-get update >&2 || true
    package=$(image_package)
fi
[[ -n $package ]] || { cached || skip "apt knows no linux-image-amd64 (run apt-get update)"; exit 0; }
version=${package#linux-image-}
dir=$cache/$version
if [[ -s $dir/vmlinuz && -s $dir/load-order ]]; then
    echo "$dir"
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
download() { (cd "$work" && apt-get download "$package" >&2); }
if ! download; then
    # The lists may name a version the archive no longer has.
    if ((EUID != 0)) || ! apt-get update >&2 || ! download; then
        skip "apt-get download $package failed"
    fi
fi
dpkg-deb -x "$work"/"$package"_*.deb "$work/root"
tree=$work/root/lib/modules/$version
# The package leaves modules.dep to the installer.
busybox depmod -b "$work/root" "$version"

# What mounting a virtio disk with ext4 needs; crc32c is no link-time
# dependency of ext4 but it asks the crypto layer for it at mount time.
wanted=(virtio_pci virtio_blk crc32c_generic ext4)
kept=$work/kept
mkdir -p "$kept/modules"
order=()
for module in "${wanted[@]}"; do
    line=$(grep -E "/${module}\.ko:" "$tree/modules.dep") || {
        # Built in: nothing to load.
        grep -qE "/${module}\.ko$" "$tree/modules.builtin" ||
            { echo "module $module is neither built nor built in" >&2; exit 1; }
        continue
    }
    read -r -a entries <<<"${line/:/}"
    # modules.dep lists a module's dependencies after it, the deepest last.
    for ((i = ${#entries[@]} - 1; i >= 0; i--)); do
        name=$(basename "${entries[$i]}")
        [[ " ${order[*]} " == *" $name "* ]] && continue
        cp "$tree/${entries[$i]}" "$kept/modules/$name"
        order+=("$name")
    done
done
printf '%s\n' "${order[@]}" >"$kept/load-order"
cp "$work/root/boot/vmlinuz-$version" "$kept/vmlinuz"
cp "$work/root/boot/config-$version" "$kept/config"
rm -rf "$dir"
mv "$kept" "$dir"
# The kernels this one replaces.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name '*-amd64' ! -name "$version" -exec rm -rf {} +
echo "$dir"
