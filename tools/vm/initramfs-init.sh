#!/bin/busybox sh
# First stage of the test VM: mount the host's root (read-only) and the run's shared
# folder over 9p, then hand over to the second stage (tools/vm/guest-init.sh).
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "init: insmod $m failed"; done
stage2="" out=""
for w in $(cat /proc/cmdline); do
  case "$w" in
    sarnavel.stage2=*) stage2=${w#*=} ;;
    sarnavel.out=*) out=${w#*=} ;;
  esac
done
opts=trans=virtio,version=9p2000.L,msize=262144,cache=loose
mount -t 9p -o ro,$opts hostroot /newroot || { echo "init: cannot mount the host's root"; poweroff -f; }
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=755 tmpfs /newroot/var
# (an OUT under /tmp, /run or /var lies on the fresh tmpfs: make its mount point)
mkdir -p "/newroot$out" 2>/dev/null
mount -t 9p -o $opts out "/newroot$out" || { echo "init: cannot mount the shared folder $out"; poweroff -f; }
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/bash "$stage2"
