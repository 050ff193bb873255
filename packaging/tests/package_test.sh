#!/usr/bin/env bash
# The Debian package, built from a build tree (argument 1) and tried on this machine: what it holds,
# lintian, then (as root) installation, the update helper installing it again, removal and purge,
# each checked; after the purge nothing of it may be left, and the routes, links and resolver file
# are as before. The unit is started only where systemd runs. Exit 77: skipped.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) == 0 ]] || skip "needs root (installs the package)"
for tool in cpack dpkg-deb dpkg-query apt-get lintian desktop-file-validate file ip; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
[[ $prefix == /usr ]] ||
  skip "this build installs into $prefix; packages come from builds with CMAKE_INSTALL_PREFIX=/usr"
if [[ $(dpkg-query -W -f='${Status}' orlune 2>/dev/null) == *installed* ]]; then
  skip "a package orlune is installed on this machine"
fi
[[ ! -e /var/lib/orlune ]] || skip "/var/lib/orlune exists, and the purge would delete it"
getent group orlune >/dev/null && skip "a group orlune exists already"

work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then dpkg --purge orlune >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/.*APP_VERSION = "\([^"]*\)".*/\1/p' "$source_dir/app/version.hpp")
arch=$(dpkg --print-architecture)
helper=$(cache_value ORLUNE_INSTALL_HELPER)
sizes=(16 22 24 32 48 64 128 256 512)

# Building it.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/orlune_${version}_${arch}.deb"
[[ -f $deb ]] || fail "no $deb (the updater's release names this package)"
# What the updater recognises as a Debian package: an ar archive whose first member is debian-binary.
[[ $(ar t "$deb" | head -n 1) == debian-binary ]] || fail "not a Debian package: $(ar t "$deb")"

# The control fields the updater and apt rely on.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orlune ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the application says $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in adduser libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
for script in postinst prerm postrm; do
  grep -qx "./$script" "$work/control-files" || fail "no $script"
done

# Exactly these files, nothing else.
expected=(
  ./usr/bin/orlune ./usr/sbin/orlune-service ".$helper"
  ./lib/systemd/system/orlune.service
  ./usr/share/applications/orlune.desktop
  ./usr/share/icons/hicolor/scalable/apps/orlune.svg
  ./usr/share/doc/orlune/copyright ./usr/share/doc/orlune/changelog.gz
  ./usr/share/man/man1/orlune.1.gz ./usr/share/man/man8/orlune-service.8.gz
  ./usr/share/doc/orlune/licenses/README.txt ./usr/share/doc/orlune/licenses/geist-OFL.txt
  ./usr/share/doc/orlune/licenses/dseg-OFL.txt ./usr/share/doc/orlune/licenses/lucide-ISC.txt
)
for size in "${sizes[@]}"; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/orlune.png"); done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the list above"
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep . && fail "files not owned by root"
dpkg-deb -c "$deb" | awk '$6 ~ /bin\/|libexec\// && $1 !~ /^d/ && $1 != "-rwxr-xr-x" {print}' | grep . &&
  fail "programs not mode 0755"

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/orlune.service"
grep -qx 'ExecStart=/usr/sbin/orlune-service service' "$unit" || fail "unit: $(cat "$unit")"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "unit has no install section"
desktop-file-validate "$work/root/usr/share/applications/orlune.desktop" || fail "desktop entry"
for size in "${sizes[@]}"; do
  kind=$(file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/orlune.png")
  [[ $kind == *"PNG image data, $size x $size,"* ]] || fail "icon: $kind"
done
grep -q '^License: OFL-1.1-geist$' "$work/root/usr/share/doc/orlune/copyright" || fail "copyright"

# lintian: errors fail; warnings are shown.
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
((lintian_status == 0)) || fail "lintian reports errors"

# What the package must leave as it found it.
snapshot() {
  {
    echo "== links"; ip -o link show | awk -F': ' '{print $2}' | sort
    echo "== routes"; ip route show table all | sort
    echo "== routes6"; ip -6 route show table all | sort
    echo "== resolver"; sha256sum /etc/resolv.conf 2>/dev/null || echo none
  } >"$1"
}
leftovers() {
  for path in "${expected[@]}"; do [[ -e ${path#.} ]] && echo "${path#.}"; done
  [[ -e /var/lib/orlune ]] && echo /var/lib/orlune
  getent group orlune || true
  find /etc/systemd /var/lib/systemd -name '*orlune*' 2>/dev/null
  true
}
snapshot "$work/before"
leftovers >"$work/leftovers-before"

# Installing it.
export DEBIAN_FRONTEND=noninteractive
installed=1
apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
for path in "${expected[@]}"; do [[ -e ${path#.} ]] || fail "${path#.} is not installed"; done
gid=$(getent group orlune | cut -d: -f3) || fail "no group orlune"
((gid < 1000)) || fail "the group orlune is not a system group (gid $gid)"
[[ $(readlink /etc/systemd/system/multi-user.target.wants/orlune.service) == \
   /lib/systemd/system/orlune.service ]] || fail "the unit is not enabled"
ldd /usr/bin/orlune /usr/sbin/orlune-service "$helper" | grep 'not found' && fail "missing libraries"
# The installed service program runs (its usage, exit code 1).
if /usr/sbin/orlune-service help >"$work/usage" 2>&1; then fail "orlune-service help succeeded"; fi
grep -q 'usage: orlune-service' "$work/usage" || fail "orlune-service: $(cat "$work/usage")"
if [[ -d /run/systemd/system ]]; then
  systemctl is-active --quiet orlune.service || fail "the unit is not running"
else
  echo "systemd does not run here: the unit is enabled, not started"
fi

# The updater's privileged helper installs this package over itself (as apt does an upgrade), and
# only when the file is the one whose digest it was given.
digest=$(sha256sum "$deb" | cut -d' ' -f1)
if "$helper" "$deb" "$(printf '0%.0s' {1..64})" >"$work/helper.log" 2>&1; then
  fail "the helper installed a package with another digest"
fi
grep -q 'package changed after verification' "$work/helper.log" || fail "helper: $(cat "$work/helper.log")"
"$helper" "$deb" "$digest" >"$work/helper.log" 2>&1 || { cat "$work/helper.log"; fail "helper install"; }
[[ $(dpkg-query -W -f='${Status} ${Version}' orlune) == "install ok installed $version" ]] ||
  fail "after the helper: $(dpkg-query -W -f='${Status} ${Version}' orlune)"

# Removing it: the service stopped, the files gone; then the purge takes the rest.
apt-get remove -y -q orlune >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove"; }
for path in "${expected[@]}"; do [[ -e ${path#.} ]] && fail "${path#.} is still there after removal"; done
if [[ -d /run/systemd/system ]]; then
  systemctl is-active --quiet orlune.service && fail "the unit still runs after removal"
fi
pgrep -f '^/usr/sbin/orlune-service' && fail "orlune-service still runs after removal"
# What a run of the service leaves, which only the purge takes away.
mkdir -p /var/lib/orlune && echo line >/var/lib/orlune/service.log
apt-get purge -y -q orlune >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
installed=0
status=$(dpkg-query -W -f='${Status}' orlune 2>/dev/null || true)
[[ -z $status || $status == *not-installed* ]] || fail "dpkg still knows orlune: $status"
leftovers >"$work/leftovers-after"
diff -u "$work/leftovers-before" "$work/leftovers-after" || fail "left behind after the purge"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "routes, links or the resolver file changed"
echo "package: built, checked, installed, reinstalled by the update helper, removed and purged"
