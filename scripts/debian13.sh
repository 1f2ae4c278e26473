#!/usr/bin/env bash
# The Debian 13 (trixie) package, beside the Debian 12 one that this machine builds: built in a
# Debian 13 root, against Debian 13's shared OpenSSL, ICU and Boost, with its g++ and Debian's
# build flags there, by the same scripts/build.sh deb and cpack; then checked as the Debian 12
# one is (scripts/test-package.sh debian13): lintian of Debian 13, and apt installing it on a
# clean Debian 13 root where mw lists the devices of this machine's local service.
#   scripts/debian13.sh build   the roots and the build (build/debian13/deb)
#   scripts/debian13.sh test    (the default) that, then the package and its checks:
#                               build/debian13/deb/package/mw_<version>-1~deb13u1_<arch>.deb,
#                               copied into build/dist
# The roots, made from the machine's apt source (scripts/debian-root.py) and kept in build/:
# build/debian13-root/base, clean (minbase), which the install test copies for each run; and
# build/debian13-build, a copy of it with what building and lintian need, remade when that list
# changes. The build runs there through scripts/in-root.sh, which mounts the tree read-only and
# build/debian13 as its build/, and nothing of it outlives the command. Needs root.
. "$(dirname "$0")/lib.sh"
what=${1:-test}
case "$what" in
  build | test) ;;
  *) echo "usage: scripts/debian13.sh [build|test]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"
echo "== package (Debian 13)"
start=$SECONDS
scripts/deps.sh

base=build/debian13-root/base
/usr/bin/python3 scripts/debian-root.py trixie "$base"
# What the build and lintian need there: the shared libraries' development packages by their
# unversioned names (Boost 1.83, ICU 76, OpenSSL 3.5 in Debian 13), dpkg-shlibdeps and
# dpkg-buildflags (dpkg-dev, file), and git for the revision stamped into mw.
packages=(g++ cmake ninja-build pkg-config git libboost-dev libboost-json-dev libboost-url-dev
  libssl-dev libicu-dev dpkg-dev file lintian)
root=build/debian13-build
if [ "$(cat "$root/etc/mw-build-packages" 2>/dev/null)" != "${packages[*]}" ]; then
  rm -rf "$root" "$root.new"
  cp -a "$base" "$root.new"
  cp /etc/resolv.conf "$root.new/etc/resolv.conf"
  # apt-get in the new root, its output shown only when it fails.
  apt_in() {
    chroot "$root.new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 apt-get "$@" </dev/null >"$root.new.log" 2>&1 ||
      { cat "$root.new.log"; fail "apt-get $1 in the build root failed"; }
  }
  apt_in update -q
  apt_in install -y -q --no-install-recommends "${packages[@]}"
  apt_in clean
  rm -f "$root.new.log"
  echo "${packages[*]}" >"$root.new/etc/mw-build-packages"
  mv "$root.new" "$root"
fi
echo "roots ready in $((SECONDS - start)) s"

# The build, warning-free with Debian 13's CMake and g++ (a warning fails it here: Debian 12's
# are the ones developers see every day).
log=$(mktemp /tmp/mw-debian13.XXXXXX)
trap 'rm -f "$log"' EXIT
scripts/in-root.sh "$root" build/debian13 scripts/build.sh deb 2>&1 | tee "$log"
! grep -E 'warning:|CMake Warning' "$log" || fail "the Debian 13 build warns"
echo "Debian 13 build in $((SECONDS - start)) s"
[ "$what" = build ] && exit 0

# The local service that mw in the clean root is tested against: this machine's.
scripts/build.sh deb >/dev/null
scripts/test-package.sh debian13
echo "Debian 13 package stage in $((SECONDS - start)) s"
