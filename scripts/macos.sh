#!/usr/bin/env bash
# mw for macOS 11 and later, cross-built on Debian with zig c++ for Intel Macs (x86_64) and Apple
# silicon (aarch64), and checked as far as a machine without a Mac can check it, by reading the
# files: nothing here runs them, so none is a release artefact. Usage:
#   scripts/macos.sh build    build/x86_64-macos/cli/cmd/mw/mw, build/aarch64-macos/cli/cmd/mw/mw
#   scripts/macos.sh [test]   the same, then the checks, and both in one universal binary,
#                             build/macos/mw
# Each must be a Mach-O executable for its processor, for macOS 11 at the earliest, that loads
# libSystem alone (OpenSSL, ICU and the C++ runtime are linked in) or beside it only system
# frameworks, with no search path of its own; the arm64 one must carry an ad-hoc signature whose
# hashes match its pages, without which Apple silicon refuses to start it
# (cli/tests/macos/code_signature.py); and OpenSSL's folder of trusted roots must be
# /etc/ssl, which on macOS only root can change (cli/tls/trust.cpp).
. "$(dirname "$0")/lib.sh"
what=${1:-test}
case "$what" in
  build | test) ;;
  *) echo "usage: scripts/macos.sh [build|test]" >&2; exit 2 ;;
esac
targets=(x86_64-macos aarch64-macos)
start=$SECONDS
for target in "${targets[@]}"; do
  scripts/zig-deps.sh "$target"
  build_preset "$target" mw
done
echo "macos: built in $((SECONDS - start)) s"
[ "$what" = build ] && exit 0

need_packages llvm-14
otool=llvm-otool-14 lipo=llvm-lipo-14

# check_macho FILE ARCH: fails unless FILE is as the header above says, for ARCH (x86_64, arm64).
check_macho() {
  local file=$1 arch=$2 header commands libs
  [ "$("$lipo" -archs "$file" | xargs)" = "$arch" ] || fail "$file: not a Mach-O file of $arch alone"
  header=$("$otool" -hv "$file" | tail -n 1)
  [[ "$header" == *" EXECUTE "* ]] || fail "$file: not an executable: $header"
  commands=$("$otool" -l "$file")
  # The oldest macOS it loads on, from LC_BUILD_VERSION (platform, sdk, minos in that order).
  grep -A4 'cmd LC_BUILD_VERSION' <<<"$commands" | grep 'platform macos' >/dev/null ||
    fail "$file: not built for macOS"
  [ "$(grep -A5 'cmd LC_BUILD_VERSION' <<<"$commands" | awk '$1 == "minos" { print $2 }')" = 11.0 ] ||
    fail "$file: not for macOS 11 and later"
  libs=$("$otool" -L "$file" | tail -n +2 | awk '{ print $1 }')
  grep -qx /usr/lib/libSystem.B.dylib <<<"$libs" || fail "$file: does not load libSystem"
  local lib
  for lib in $libs; do
    case "$lib" in
      /usr/lib/libSystem.B.dylib | /System/Library/Frameworks/*) ;;
      *) fail "$file: loads $lib, which macOS does not have" ;;
    esac
  done
  ! grep -q 'cmd LC_RPATH' <<<"$commands" || fail "$file: has a search path of its own"
  if [ "$arch" = arm64 ]; then
    python3 cli/tests/macos/code_signature.py "$file" || fail "$file: not validly signed"
  fi
  # OpenSSL's default folder of roots is OPENSSLDIR/certs, a string of its own in the file.
  strings -n 6 "$file" | grep -x /etc/ssl/certs >/dev/null || fail "$file: OpenSSL's folder is not /etc/ssl"
  echo "$file: Mach-O $arch executable, macOS 11.0 and later, loads:" $libs
}

archs=(x86_64 arm64) files=()
for i in "${!targets[@]}"; do
  files+=("build/${targets[i]}/cli/cmd/mw/mw")
  check_macho "${files[i]}" "${archs[i]}"
done
# The universal binary: each processor's part must be the file checked above, byte for byte.
mkdir -p build/macos
"$lipo" -create -output build/macos/mw "${files[@]}"
for i in "${!archs[@]}"; do
  "$lipo" build/macos/mw -thin "${archs[i]}" -output build/macos/mw-part
  cmp -s build/macos/mw-part "${files[i]}" || fail "build/macos/mw: its ${archs[i]} part is not ${files[i]}"
done
rm build/macos/mw-part
"$lipo" -info build/macos/mw
echo "macos: built and checked in $((SECONDS - start)) s"
