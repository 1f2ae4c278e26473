#!/usr/bin/env bash
# mw for Linux on 64-bit ARM (aarch64), cross-built on Debian: installs what it needs
# (scripts/arm64-deps.sh), cross-builds with cmake/aarch64-linux-gnu.cmake and runs the arm64
# programs under qemu-user, against peers built for this machine (the local service of its
# release build, OpenSSH, real TCP on loopback).
#   scripts/arm64.sh build     the release build (static libraries, as scripts/build.sh release):
#                              build/arm64/cli/cmd/mw/mw
#   scripts/arm64.sh test      (the default) build, then its unit and end-to-end tests
#   scripts/arm64.sh package   the Debian package (build/arm64-deb, the system's shared
#                              libraries, as scripts/build.sh deb) and its checks
#                              (scripts/test-package.sh arm64)
# The portable archive for aarch64 carries the static build instead (scripts/static.sh aarch64),
# whose tests CI runs in place of this build's.
. "$(dirname "$0")/lib.sh"
what=${1:-test}
case "$what" in
  build | test | package) ;;
  *) echo "usage: scripts/arm64.sh [build|test|package]" >&2; exit 2 ;;
esac
start=$SECONDS
scripts/deps.sh
scripts/arm64-deps.sh

# A tree configured for aarch64 names no library, header or CMake package of this machine's
# architecture (the toolchain file keeps them out), and what it links is for aarch64.
host_multiarch=$(dpkg-architecture -qDEB_BUILD_MULTIARCH)
check_tree() {
  local dir=$1 found
  if found=$(grep -l "/$host_multiarch\b" "$dir/CMakeCache.txt" "$dir/build.ninja"); then
    grep -n "/$host_multiarch\b" $found | head -n 5 >&2
    fail "$dir names this machine's $host_multiarch folders"
  fi
  readelf -h "$dir/cli/cmd/mw/mw" | grep -q 'Machine: *AArch64' ||
    fail "$dir/cli/cmd/mw/mw is not an aarch64 program"
}

if [ "$what" = package ]; then
  scripts/build.sh deb arm64
  check_tree build/arm64-deb
  # The local service of this machine's build, which the package's checks run mw against.
  scripts/build.sh release >/dev/null
  echo "== package (arm64)"
  scripts/test-package.sh arm64
  echo "arm64 package stage in $((SECONDS - start)) s"
  exit 0
fi

scripts/build.sh release arm64
check_tree build/arm64
built=$SECONDS
echo "arm64 build in $((built - start)) s"
[ "$what" = build ] && exit 0

# The local service and the peers of the tests, for this machine.
scripts/build.sh release >/dev/null
echo "== tests (arm64, under qemu-user)"
(cd build/arm64 && ctest --output-on-failure -j2 </dev/null)
# What emulation cannot run, and why (cli/tests/e2e/emulation.py).
grep -h '^SKIPPED' build/arm64/Testing/Temporary/LastTest.log || true
echo "arm64 tests in $((SECONDS - built)) s"
