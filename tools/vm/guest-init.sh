#!/bin/bash
# Second stage of the test VM (PID 1 on the host's read-only root): the Bluetooth
# stack, a system bus, btvirt's three controllers and bluetoothd; then the command of
# the run (cmd.sh in the shared folder), its output and exit status written there.
set -u
for w in $(cat /proc/cmdline); do
  case "$w" in
    sarnavel.out=*) out=${w#*=} ;;
    sarnavel.kver=*) kver=${w#*=} ;;
  esac
done
exec >"$out/boot.log" 2>&1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
kroot=$(sed -n 's/^export SARNAVEL_VM_KROOT=//p' "$out/cmd.sh")
kroot=$(eval echo "$kroot")
finish() { sync; echo o >/proc/sysrq-trigger; sleep 10; }

mkdir -p /dev/pts /dev/shm /var/lib/bluetooth /var/lib/dbus /run/dbus /var/tmp /root 2>/dev/null
mount -t devpts devpts /dev/pts; mount -t tmpfs tmpfs /dev/shm
ln -s /run /var/run; ln -s /run/lock /var/lock; mkdir -p /run/lock
hostname sarnavel-vm
ip link set lo up 2>/dev/null || true

# Module requests from the kernel go to the unpacked kernel's modules.
cat >/run/modprobe <<MP
#!/bin/sh
exec /sbin/modprobe -d "$kroot" -S "$kver" "\$@"
MP
chmod +x /run/modprobe
modprobe() { /run/modprobe "$@"; }
for m in bluetooth hci_vhci rfcomm bnep af_alg algif_hash algif_skcipher ecb cmac ecdh_generic; do
  modprobe "$m" || echo "guest: modprobe $m failed"
done

dbus-daemon --system --fork --nopidfile || { echo "guest: no system bus"; echo 125 >"$out/rc"; finish; }

# btvirt answers HCI only once it has made all its controllers while the kernel resets
# hci0 at once with a 2 s limit; a module request during its start (its AF_ALG binds)
# stalls it and hci0 is lost. So: modules preloaded, auto-loading off while it starts,
# and a new start when btmgmt does not list both controllers.
ok=0
for try in 1 2 3 4; do
  echo "" >/proc/sys/kernel/modprobe
  GLIBC_TUNABLES=glibc.malloc.tcache_count=0 btvirt -l3 >"$out/btvirt.log" 2>&1 &
  btvirt_pid=$!
  for _ in $(seq 1 40); do
    [ -e /sys/class/bluetooth/hci2 ] && break
    sleep 0.25
  done
  sleep 1
  n=$( (sleep 1.5) | timeout 10 btmgmt info 2>/dev/null | grep -c '^hci[0-9]:')
  echo /run/modprobe >/proc/sys/kernel/modprobe
  if [ "${n:-0}" -ge 3 ]; then ok=1; break; fi
  echo "guest: btvirt try $try made $n controllers; again"
  kill "$btvirt_pid"; wait "$btvirt_pid" 2>/dev/null
  sleep 1
done
[ $ok = 1 ] || { echo "guest: btvirt did not make three controllers"; echo 125 >"$out/rc"; finish; }
echo "$btvirt_pid" >/run/btvirt.pid

export SARNAVEL_VM_OUT=$out
"$(dirname "$0")/guest-bluez.sh" start || echo "guest: bluetoothd is not up"
echo "guest: ready after $(cut -d' ' -f1 /proc/uptime) s"

export SARNAVEL_VM=1 QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/xdg
mkdir -p -m 700 /tmp/xdg
bash "$out/cmd.sh" >"$out/stdout" 2>"$out/stderr" </dev/null
echo $? >"$out/rc"
finish
