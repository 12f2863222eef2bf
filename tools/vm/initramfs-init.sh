#!/bin/busybox sh
# First stage of the test VM: mount the host's root (read-only) and the run's shared
# folder over 9p, then hand over to the second stage (tools/vm/guest-init.sh).
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "init: insmod $m failed"; done
stage2="" out="" keep=""
for w in $(cat /proc/cmdline); do
  case "$w" in
    sarnavel.stage2=*) stage2=${w#*=} ;;
    sarnavel.out=*) out=${w#*=} ;;
    sarnavel.keep=*) keep=${w#*=} ;;
  esac
done
opts=trans=virtio,version=9p2000.L,msize=262144,cache=loose
mount -t 9p -o ro,$opts hostroot /newroot || { echo "init: cannot mount the host's root"; poweroff -f; }
# Host folders the run needs (the source tree, the working directory) that lie under
# /tmp, /run or /var would be hidden by the guest's tmpfs: keep them visible.
i=0
for d in $(echo "$keep" | tr ':' ' '); do
  case "$d" in /tmp/*|/run/*|/var/*) ;; *) continue ;; esac
  mkdir -p /keep/$i && mount --bind "/newroot$d" /keep/$i && echo "$d" >/keep/$i.path
  i=$((i + 1))
done
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=755 tmpfs /newroot/var
for f in /keep/*.path; do
  [ -f "$f" ] || continue
  d=$(cat "$f")
  mkdir -p "/newroot$d" && mount --move "${f%.path}" "/newroot$d"
done
# (an OUT under /tmp, /run or /var lies on the fresh tmpfs: make its mount point)
mkdir -p "/newroot$out" 2>/dev/null
mount -t 9p -o $opts out "/newroot$out" || { echo "init: cannot mount the shared folder $out"; poweroff -f; }
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/bash "$stage2"
