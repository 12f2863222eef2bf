#!/usr/bin/env bash
# prepare-kernel.sh CACHE: puts Debian's current kernel (the package linux-image-amd64
# depends on) into CACHE, unpacked and never installed: kernel/ (its modules, depmod
# run there), vmlinux (the uncompressed ELF boots faster under software emulation) and
# a busybox initramfs that mounts the host's root over 9p. Does nothing when CACHE
# already holds them for the same kernel version.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"

pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$pkg" ] || { echo "prepare-kernel: apt-cache knows no linux-image-amd64 (run apt-get update)" >&2; exit 1; }
kver=${pkg#linux-image-}
# The scripts' contents, not their paths: checkouts in other folders share a cache.
stamp="$kver $(cat "$here/prepare-kernel.sh" "$here/initramfs-init.sh" | sha256sum | cut -c1-16)"
if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ] && [ -s "$cache/vmlinux" ]; then
  exit 0
fi
echo "prepare-kernel: preparing $pkg in $cache" >&2
rm -rf "$cache/kernel" "$cache/deb" "$cache/initramfs"
mkdir -p "$cache/deb"
(cd "$cache/deb" && apt-get download "$pkg" >/dev/null 2>&1) ||
  { echo "prepare-kernel: apt-get download $pkg failed (network or apt sources?)" >&2; exit 1; }
dpkg-deb -x "$cache"/deb/*.deb "$cache/kernel"
depmod -b "$cache/kernel" "$kver"

# vmlinuz is a bzImage with an xz stream inside: the uncompressed kernel is that stream.
/usr/bin/python3 - "$cache/kernel/boot/vmlinuz-$kver" "$cache/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit('prepare-kernel: no xz stream in ' + sys.argv[1])
d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
out = d.decompress(data[at:])
if not out.startswith(b'\x7fELF'):
    sys.exit('prepare-kernel: the xz stream is not an ELF kernel')
open(sys.argv[2], 'wb').write(out)
PY

# initramfs: static busybox, the modules for virtio and 9p, and our init.
ir="$cache/initramfs"
mkdir -p "$ir"/{bin,proc,sys,dev,newroot,modules}
cp "$(command -v busybox)" "$ir/bin/busybox"
mods=$(cd "$cache/kernel/lib/modules/$kver" &&
  for m in virtio_pci 9pnet_virtio 9p; do
    modprobe -d "$cache/kernel" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++')
for m in $mods; do cp "$m" "$ir/modules/"; echo "$(basename "$m")"; done >"$ir/modules/order"
cp "$here/initramfs-init.sh" "$ir/init"
chmod +x "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initramfs.cpio.gz"
echo "$kver" >"$cache/kernel-version"
echo "$stamp" >"$cache/stamp"
