#!/bin/bash
# guest-bluez.sh start|stop|wait|remove-controllers: bluetoothd and btvirt inside the
# test VM (run by guest-init.sh and by the real-stack suite). Bounded; exit 1 on failure.
set -u
out=${SARNAVEL_VM_OUT:-/tmp}
adapters_on_bus() {
  dbus-send --system --print-reply --dest=org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects \
    2>/dev/null | grep -c '"/org/bluez/hci[0-9]*"'
}
case "${1:-}" in
  start)
    bluetoothd -n -d >>"$out/bluetoothd.log" 2>&1 &
    echo $! >/run/bluetoothd.pid
    exec "$0" wait ;;
  wait)
    # the three adapters on D-Bus, at most 20 s
    for _ in $(seq 1 100); do
      [ "$(adapters_on_bus)" -ge 3 ] && exit 0
      sleep 0.2
    done
    echo "guest-bluez: bluetoothd did not show the three adapters" >&2; exit 1 ;;
  stop)
    pid=$(cat /run/bluetoothd.pid 2>/dev/null) || exit 0
    kill "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -9 "$pid"; sleep 0.2; exit 0 ;;
  remove-controllers)
    # btvirt's controllers vanish with it, as a USB dongle pulled out does
    pid=$(cat /run/btvirt.pid 2>/dev/null) || exit 1
    kill "$pid"
    for _ in $(seq 1 50); do
      [ -e /sys/class/bluetooth/hci0 ] || exit 0
      sleep 0.1
    done
    exit 1 ;;
  *) echo "usage: $0 start|stop|wait|remove-controllers" >&2; exit 64 ;;
esac
