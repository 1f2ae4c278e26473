#!/usr/bin/env bash
# Makes the portable Linux archive (scripts/archive.sh) and checks it as a user gets it: the
# checksum list verifies it, and unpacked into an empty directory its mw runs against the local
# service, its files are where man, bash-completion and zsh find them, and its binary needs no
# library at all: as root, it runs in a root that holds nothing but it, and in a Debian 11 root
# (minbase, made by debootstrap from the machine's own Debian source and kept in build/roots),
# in a network namespace of the tests' own (cli/tests/package/test_archive.py).
#   scripts/test-archive.sh [BUILD-TREE] [ARCH]      (as scripts/archive.sh)
# MW_RUNNER runs the archive's mw where this machine cannot (a cross-build's: qemu-aarch64); the
# local service is the release build's, which runs here.
. "$(dirname "$0")/lib.sh"
arch=${2:-$(uname -m)}
build=${1:-build/$arch-linux-musl}
scripts/archive.sh "$build" "$arch"
name=mw-$(cat "$build/version.txt")-linux-$arch.tar.gz
# The checksum list names the archive, and every file it names is as listed.
awk -v name="$name" '$2 == name { found = 1 } END { exit !found }' build/dist/SHA256SUMS ||
  fail "$name is not in build/dist/SHA256SUMS"
(cd build/dist && sha256sum --check --strict --quiet SHA256SUMS)

# Debian 11 (glibc 2.31), from the mirror of the machine's own Debian source.
old_root() {
  local root=build/roots/bullseye own mirror
  if [ ! -f "$root/.complete" ]; then
    need_packages debootstrap
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mirror=$(awk -v own="$own" '/^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == own) found = uri } END { print found }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null)
    [ -n "$mirror" ] || mirror=$(awk -v own="$own" '$1 == "deb" && $3 == own { print $2; exit }' \
      /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || fail "no Debian source of this machine names its release ($own)"
    rm -rf "$root" "$root.tmp"
    mkdir -p build/roots
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      bullseye "$root.tmp" "$mirror" >build/roots/bullseye.log 2>&1 ||
      { tail -n 20 build/roots/bullseye.log >&2; fail "debootstrap bullseye failed"; }
    mv "$root.tmp" "$root"
    touch "$root/.complete"
  fi
  echo "$PWD/$root"
}
run=()
if [ "$(id -u)" -eq 0 ] && [ -z "${MW_RUNNER:-}" ]; then
  export MW_OLD_ROOT
  MW_OLD_ROOT=$(old_root)
  # A network of the tests' own: its loopback, where a name server of theirs takes port 53.
  run=(unshare --net sh -c 'ip link set lo up && MW_PRIVATE_NETWORK=1 exec "$@"' sh)
fi
MW_ARCHIVE=$PWD/build/dist/$name MW_BUILD=$(cd "$build" && pwd) \
  MW_LOCAL_SERVICE=${MW_LOCAL_SERVICE:-$PWD/build/release/tools/local-service/marrowick-local} \
  "${run[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider --tb=short \
  cli/tests/package/test_archive.py </dev/null
echo "archive checks passed"
