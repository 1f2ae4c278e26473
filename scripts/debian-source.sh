#!/usr/bin/env bash
# Fetches the upstream source of a Debian source package and prints the tarball's path:
#   tarball=$(scripts/debian-source.sh SUITE PACKAGE)      e.g. trixie openssl
# SUITE is a Debian release's code name; its sources come from the machine's own apt sources
# (those signed by the Debian archive's keyring), with the machine's release named SUITE
# instead, as source lists of our own under build/debian-src/SUITE, so that neither the
# system's configuration nor its package lists change. apt-get checks the downloaded files
# against the .dsc's checksums, and the .dsc against the Sources index, which the release's
# signed InRelease vouches for (debian-archive-keyring). The tarball stays there for the next
# run, which then asks apt nothing.
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || { echo "usage: scripts/debian-source.sh SUITE PACKAGE" >&2; exit 2; }
suite=$1 name=$2
dir=$PWD/build/debian-src/$suite
find_tarball() {
  ls "$dir/src/${name}"_*.orig.tar.{gz,xz} 2>/dev/null | sort -V | tail -n 1 || true
}
tarball=$(find_tarball)
if [ -n "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

own=$(. /etc/os-release && echo "$VERSION_CODENAME")
[ -n "$own" ] || fail "/etc/os-release names no release"
apt_dir=$dir/apt
if [ ! -f "$apt_dir/.updated" ]; then
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q debian-archive-keyring "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' -e "/^Suites:/s/\b$own\b/$suite/g" "$f" \
      >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian' /etc/apt/sources.list |
      sed -e 's/^deb /deb-src /' -e "s/ $own\([ -]\)/ $suite\1/" >"$apt_dir/sources.list" || true
  fi
  touch "$apt_dir/sources.list"
fi
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists")
if [ ! -f "$apt_dir/.updated" ]; then
  apt-get "${apt_opts[@]}" update -qq >&2
  touch "$apt_dir/.updated"
fi
# Only the upstream tarball is used. apt-get may fail on a Debian part that a mirror no longer
# has after fetching the tarball, so its status is not what counts: the tarball is.
mkdir -p "$dir/src"
(cd "$dir/src" && apt-get "${apt_opts[@]}" source --download-only -qq "$name" >&2) || true
tarball=$(find_tarball)
[ -n "$tarball" ] || fail "no source tarball of $name could be fetched from $suite"
echo "$tarball"
