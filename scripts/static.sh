#!/usr/bin/env bash
# The static mw for Linux, one binary for every distribution: built with zig c++ against musl,
# libc++, mimalloc, OpenSSL 3.5 and ICU's common part, all linked in (scripts/zig-deps.sh,
# cmake/zig.cmake); it needs nothing but the kernel.
#   scripts/static.sh [x86_64|aarch64] [build|test|archive]     (default x86_64 test)
#     build     build/<arch>-linux-musl/cli/cmd/mw/mw
#     test      build, then its unit and end-to-end tests, against the local service of this
#               machine's release build; aarch64's under qemu-user
#     archive   build, then the portable archive mw-<version>-linux-<arch>.tar.gz and its
#               checks (scripts/test-archive.sh)
. "$(dirname "$0")/lib.sh"
arch=${1:-x86_64}
what=${2:-test}
case "$arch" in
  x86_64 | aarch64) ;;
  *) echo "usage: scripts/static.sh [x86_64|aarch64] [build|test|archive]" >&2; exit 2 ;;
esac
case "$what" in
  build | test | archive) ;;
  *) echo "usage: scripts/static.sh [x86_64|aarch64] [build|test|archive]" >&2; exit 2 ;;
esac
preset=$arch-linux-musl
start=$SECONDS
scripts/deps.sh
scripts/zig-deps.sh "$preset"
build_preset "$preset"
mw=build/$preset/cli/cmd/mw/mw
machine='Advanced Micro Devices X86-64'
[ "$arch" = x86_64 ] || machine=AArch64
readelf -h "$mw" | grep -q "Machine: *$machine" || fail "$mw is not an $arch program"
! readelf -l "$mw" | grep -q 'program interpreter' || fail "$mw asks for a program interpreter"
echo "static $arch build in $((SECONDS - start)) s"
[ "$what" = build ] && exit 0

# The local service and the peers of the tests, for this machine.
scripts/build.sh release >/dev/null
if [ "$what" = archive ]; then
  runner=()
  [ "$arch" = x86_64 ] || runner=(env MW_RUNNER=qemu-aarch64)
  "${runner[@]}" scripts/test-archive.sh "build/$preset" "$arch"
  echo "static $arch archive in $((SECONDS - start)) s"
  exit 0
fi
tested=$SECONDS
echo "== tests (static $arch)"
(cd "build/$preset" && ctest --output-on-failure -j2 </dev/null)
# What emulation cannot run, and why (cli/tests/e2e/emulation.py).
grep -h '^SKIPPED' "build/$preset/Testing/Temporary/LastTest.log" || true
echo "static $arch tests in $((SECONDS - tested)) s"
