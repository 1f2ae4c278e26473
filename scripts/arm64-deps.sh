#!/usr/bin/env bash
# What the build of mw for Linux on 64-bit ARM needs on Debian 12: the cross compiler, the arm64
# packages of the libraries mw links (installed beside the machine's own through multiarch),
# and qemu-user to run the arm64 programs in the tests. Idempotent and quick when everything is
# there; needs root (or sudo) only when installing.
#
# The arm64 packages come from the machine's own apt sources, which must serve arm64: a source
# restricted to other architectures (an `Architectures:` field or an `arch=` option) is skipped
# for arm64 by apt, and if none serves it the install stops and says so.
. "$(dirname "$0")/lib.sh"

packages=(
  # the compiler and binutils for aarch64, and the emulator that runs what they make
  g++-aarch64-linux-gnu qemu-user
  # the libraries mw links, and GoogleTest for the unit tests, for arm64
  libssl-dev:arm64 libicu-dev:arm64 libboost1.81-dev:arm64 libboost-json1.81-dev:arm64
  libboost-url1.81-dev:arm64 libgtest-dev:arm64
  # this machine's ICU tools (the ICU data item), lld, and dpkg-shlibdeps for the package
  icu-devtools lld-16 dpkg-dev
)

missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
dpkg --print-foreign-architectures | grep -qx arm64 || as_root dpkg --add-architecture arm64
apt_get update -q
[ -n "$(apt-cache madison libc6:arm64)" ] ||
  fail "no apt source of this machine serves arm64 (see /etc/apt/sources.list*)"
apt_get install -y -q --no-install-recommends "${missing[@]}"
