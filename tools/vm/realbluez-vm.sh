#!/usr/bin/env bash
# realbluez-vm.sh [--timeout S] [--out DIR] -- COMMAND...
#
# Boots a small qemu VM with Debian's own kernel, the Linux Bluetooth stack, three
# virtual controllers made by btvirt (hci0 = 00:AA:01:00:00:00 plays the PC,
# hci1 = 00:AA:01:01:00:01 a phone, hci2 = 00:AA:01:02:00:02 a second phone) and
# BlueZ's own bluetoothd, runs COMMAND in it
# as root (same working directory, the host's files read-only) and prints its output.
# Exits with COMMAND's exit status; 124 when the VM ran out of time; 125 when the VM
# could not be prepared or booted (the reason is printed, never a silent pass).
#
# What the VM shares: the host's / read-only over 9p; OUT (default: a new folder under
# the cache's runs/ folder) writable at the same path. The guest has tmpfs on
# /tmp, /run and /var, so BlueZ's /var/lib/bluetooth starts empty every boot.
# Kernel and initramfs are prepared once into $SARNAVEL_VM_CACHE
# (default build/realbluez-vm) from Debian packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
timeout_s=300
out=""
while (($#)); do
  case "$1" in
    --timeout) timeout_s=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--timeout S] [--out DIR] -- COMMAND..." >&2; exit 2; }

fail() { echo "realbluez-vm: $*" >&2; exit 125; }
cache=${SARNAVEL_VM_CACHE:-$top/build/realbluez-vm}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# --- tools the VM needs (Debian packages) -------------------------------------
for t in qemu-system-x86_64 btvirt bluetoothd btmgmt dbus-daemon busybox python3 depmod; do
  command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] || [ -x "/sbin/$t" ] ||
    fail "'$t' is missing: install qemu-system-x86 bluez bluez-test-tools busybox-static dbus-daemon kmod (tools/debian-packages.txt)"
done

# --- kernel: Debian's, unpacked into the cache, never installed ----------------
"$top/tools/vm/prepare-kernel.sh" "$cache" || fail "could not prepare the guest kernel (see above)"
kver=$(cat "$cache/kernel-version")
kroot="$cache/kernel"
vmlinux="$cache/vmlinux"
initrd="$cache/initramfs.cpio.gz"
[ -s "$vmlinux" ] && [ -s "$initrd" ] || fail "kernel or initramfs missing in $cache"

# --- the run ---------------------------------------------------------------
if [ -z "$out" ]; then
  mkdir -p "$cache/runs"
  out=$(mktemp -d "$cache/runs/run.XXXXXX")
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/rc" "$out/stdout" "$out/stderr" "$out/console.log" "$out/boot.log"
{
  printf 'cd %q\n' "$PWD"
  printf 'export SARNAVEL_VM_OUT=%q\n' "$out"
  printf 'export SARNAVEL_VM_KROOT=%q\n' "$kroot"
  printf 'export SARNAVEL_VM_TOP=%q\n' "$top"
  printf 'exec'; printf ' %q' "$@"; printf '\n'
} >"$out/cmd.sh"

# The init of the initramfs finds the guest's second stage and the shared folder here.
append="console=ttyS0 panic=-1 quiet loglevel=3 cryptomgr.notests mitigations=off"
append+=" sarnavel.stage2=$top/tools/vm/guest-init.sh sarnavel.out=$out"
append+=" sarnavel.kver=$kver sarnavel.keep=$top:$PWD"
case "$top:$PWD:$out" in
  *" "*) fail "paths with spaces cannot be passed to the VM: $top $PWD $out" ;;
esac

start=$(date +%s)
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
  -accel tcg,thread=multi -smp 2 -m 1536 -cpu max \
  -nographic -no-reboot -display none -monitor none -serial "file:$out/console.log" \
  -kernel "$vmlinux" -initrd "$initrd" -append "$append" \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap" \
  -nic none </dev/null >"$out/qemu.log" 2>&1
qrc=$?
set -e
elapsed=$(($(date +%s) - start))

[ -f "$out/stdout" ] && cat "$out/stdout"
[ -f "$out/stderr" ] && cat "$out/stderr" >&2
if [ -f "$out/rc" ]; then
  rc=$(cat "$out/rc")
  echo "realbluez-vm: command exited with $rc after ${elapsed}s in the VM (log: $out)" >&2
  exit "$rc"
fi
if ((qrc == 124 || qrc == 137)); then
  echo "realbluez-vm: the VM ran out of its ${timeout_s}s (log: $out)" >&2
  tail -n 30 "$out/console.log" >&2 2>/dev/null || true
  exit 124
fi
echo "realbluez-vm: the VM ended without running the command (qemu exit $qrc, log: $out)" >&2
tail -n 30 "$out/qemu.log" "$out/console.log" "$out/boot.log" >&2 2>/dev/null || true
exit 125
