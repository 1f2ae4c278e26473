#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|asan|tsan|deb] (default
# release). deb is the Debian package's build (mw, no tests): linked against the system's shared
# OpenSSL, ICU and Boost (so that their security updates reach it), with Debian's build flags.
# tsan (ThreadSanitizer, for mw forward's loops on several threads) is not part of CI; -Wno-tsan
# because g++ warns that it does not model the fences in the standard library and Asio.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build/asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON) ;;
  tsan) dir=build/tsan
    flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
           -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread) ;;
  deb) dir=build/deb
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_STATIC_LIBS=OFF -DMW_TESTS=OFF
           "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
           "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)") ;;
  *) echo "usage: scripts/build.sh [release|asan|tsan|deb]" >&2; exit 2 ;;
esac
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
