#!/usr/bin/env bash
# From nothing to a full test run: installs what is missing, builds, and runs every test, once
# in a normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then builds
# the Debian package (from its own build, on the system's shared libraries) and checks it as
# installed, on a clean Debian 12 root too, makes the portable archive from the normal build and
# checks it as unpacked, fuzzes every parser of outside input for a bounded time, cross-builds
# mw.exe, makes its installer and zip, and runs their tests under Wine, and cross-builds mw for
# Linux on 64-bit ARM and runs its tests and its packages' checks under qemu-user, and
# cross-builds mw for macOS (both processors) and checks the files, which nothing here can run.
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
echo "== archive"
scripts/test-archive.sh
echo "== fuzzing"
scripts/fuzz.sh
echo "== windows"
scripts/windows.sh test
echo "== arm64"
scripts/arm64.sh test
scripts/arm64.sh package
echo "== macos"; scripts/macos.sh test
echo "all tests passed in $((SECONDS - start)) s"
