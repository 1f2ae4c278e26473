#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|asan|tsan|deb] [arm64] (default
# release, for this machine). deb is the Debian package's build (mw, no tests): linked against
# the system's shared OpenSSL, ICU and Boost (so that their security updates reach it), with
# Debian's build flags. tsan (ThreadSanitizer, for mw forward's loops on several threads) is not
# part of CI; -Wno-tsan because g++ warns that it does not model the fences in the standard
# library and Asio. arm64 cross-builds release (build/arm64) or deb (build/arm64-deb) for Linux
# on 64-bit ARM (cmake/aarch64-linux-gnu.cmake, scripts/arm64.sh); its tests run against the
# local service of this machine's release build.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
arch=${2:-}
usage() { echo "usage: scripts/build.sh [release|asan|tsan|deb] [arm64]" >&2; exit 2; }
[[ "$arch" == "" || "$arch" == arm64 && ("$kind" == release || "$kind" == deb) ]] || usage
# dpkg-buildflags gives the flags of the package's architecture.
[ -z "$arch" ] || export DEB_HOST_ARCH=$arch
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
  *) usage ;;
esac
if [ "$arch" = arm64 ]; then
  dir=build/arm64
  [ "$kind" = release ] || dir=build/arm64-$kind
  flags+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
          "-DMW_LOCAL_SERVICE=$PWD/build/release/tools/local-service/marrowick-local")
fi
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
