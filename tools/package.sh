#!/usr/bin/env bash
# Builds the Debian packages (sarnavel-server, sarnavel-companion) into build/deb/ from a
# copy of the tree, checks them with lintian, appstreamcli and desktop-file-validate,
# installs them, checks that the installed program shows its window under Xvfb and that
# the installed companion answers --version, then purges them and checks that no file
# of theirs is left. Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/deb
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
step() { printf '\n== %s (%ss)\n' "$*" "$SECONDS"; }

step "tools"
tools=(dpkg-dev debhelper lintian appstream desktop-file-utils xvfb xauth xdotool x11-utils imagemagick)
need=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

step "source copy and build dependencies"
rm -rf "$out"
mkdir -p "$out/src"
# dpkg-buildpackage writes its results next to the source and its work inside it.
tar -C "$top" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./obj-* -cf - . | tar -C "$out/src" -xf -
cd "$out/src"
if ! missing=$(dpkg-checkbuilddeps 2>&1); then
  echo "$missing"
  $SUDO apt-get update -qq
  $SUDO apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi
version=$(sed -n 's/^set(SARNAVEL_VERSION "\([^"]*\)".*/\1/p' "$top/CMakeLists.txt")
changelog=$(dpkg-parsechangelog -S Version)
[ "$version" = "$changelog" ] || { echo "debian/changelog has $changelog, CMakeLists.txt $version" >&2; exit 1; }

step "dpkg-buildpackage"
DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log"; exit 1; }
cd "$out"
ls -l ./*.deb

step "lintian"
# A new error or warning fails the run; debian/*.lintian-overrides says why one is kept.
lintian --fail-on error,warning --info --display-info ./*.changes

step "validators"
mkdir -p "$out/x"
dpkg-deb -x "$out"/sarnavel-server_"$version"_*.deb "$out/x"
appstreamcli validate --no-net --pedantic "$out"/x/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$out/x/usr/share/applications/sarnavel-server.desktop"
echo "desktop entry: valid"

step "install"
debs=("$out"/sarnavel-server_"$version"_*.deb "$out"/sarnavel-companion_"$version"_*.deb)
purge() { $SUDO dpkg --purge sarnavel-server sarnavel-companion >/dev/null 2>&1 || true; }
trap purge EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
dpkg -L sarnavel-server sarnavel-companion | while read -r f; do [ -d "$f" ] || echo "$f"; done >"$out/installed-files.txt"
echo "$(wc -l <"$out/installed-files.txt") files installed"

step "the installed companion"
answer=$(timeout 10 sarnavel-companion --version)
[ "$answer" = "sarnavel-companion $version" ] || { echo "sarnavel-companion --version: $answer" >&2; exit 1; }
echo "$answer"
timeout 10 /usr/libexec/sarnavel-server/sarnavel-updater --version

step "the installed program under Xvfb"
# Without bluetoothd the program comes up with the update wizard first (closed with
# Escape, as a user would), then its main window and an error box. Bounded: 30 s.
inner=$(mktemp)
cat >"$inner" <<'INNER'
set -u
out=$1
sarnavel-server >"$out/program.log" 2>&1 & pid=$!
wid=
for _ in $(seq 1 150); do
  wid=$(xdotool search --onlyvisible --name '^Sarnavel Server   Ver\.' 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || break
  for w in $(xdotool search --onlyvisible --pid "$pid" '' 2>/dev/null); do
    xdotool windowfocus --sync "$w" 2>/dev/null && xdotool key Escape 2>/dev/null || true
  done
  sleep 0.2
done
sleep 1
rc=1
if [ -n "$wid" ]; then
  xwininfo -id "$wid" | grep -E 'Width|Height|Map State'
  import -window root "$out/installed-window.png" && rc=0
else
  echo "the main window did not appear" >&2
fi
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
exit $rc
INNER
rc=0
timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" bash "$inner" "$out" || rc=$?
rm -f "$inner"
cat "$out/program.log"
[ $rc -eq 0 ] || exit 1
if grep -q 'could not be loaded' "$out/program.log"; then echo "the installed program runs without its font" >&2; exit 1; fi
echo "main window shown: $out/installed-window.png"

step "purge"
trap - EXIT
$SUDO dpkg --purge sarnavel-server sarnavel-companion
left=0
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left behind: $f" >&2; left=1; fi
done <"$out/installed-files.txt"
[ -e /usr/libexec/sarnavel-server ] && { echo "left behind: /usr/libexec/sarnavel-server" >&2; left=1; }
[ $left -eq 0 ] || exit 1
echo "nothing left behind"
ls -l "$out"/*.deb | awk '{print $5, $9}'
step "done"
