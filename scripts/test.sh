#!/usr/bin/env bash
# From nothing to a full test run: installs what is missing, builds, and runs every test, once
# in a normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then builds
# the Debian packages for Debian 12 and 13 (from their own builds, on each release's shared
# libraries; the Debian 13 one inside a Debian 13 root) and checks them as installed, on clean
# Debian 12 and 13 roots too, builds the static mw (zig c++, musl) and runs every
# test on it, makes the portable archive from it and checks it as unpacked, in an empty root and
# in a Debian 11 root, fuzzes every parser of outside input for a bounded time, cross-builds
# mw.exe, makes its installer and zip, and runs their tests under Wine, and builds the static mw
# for Linux on 64-bit ARM and runs its tests and its archive's checks under qemu-user, the
# Debian package for arm64 and its checks, and cross-builds mw for macOS (both processors) and
# checks the files, which nothing here can run.
. "$(dirname "$0")/lib.sh"
scripts/deps.sh
start=$SECONDS
for kind in release asan; do
  scripts/build.sh "$kind"
  echo "== tests ($kind)"
  (cd "build/$kind" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 </dev/null)
done
echo "== package"
scripts/build.sh deb
scripts/test-package.sh
scripts/debian13.sh
echo "== static (x86_64)"
scripts/static.sh x86_64 test
echo "== archive"
scripts/static.sh x86_64 archive
echo "== fuzzing"
scripts/fuzz.sh
echo "== windows"
scripts/windows.sh test
echo "== static (aarch64)"
scripts/static.sh aarch64 test
scripts/static.sh aarch64 archive
echo "== arm64"
scripts/arm64.sh package
echo "== macos"; scripts/macos.sh test
echo "all tests passed in $((SECONDS - start)) s"
