#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|asan|tsan|deb] [arm64] (default
# release, for this machine), with the CMake preset of the same name (CMakePresets.json), in
# build/<preset>; arm64 takes the preset arm64 (release) or arm64-deb. deb is the Debian
# package's build (mw, no tests): linked against the system's shared OpenSSL, ICU and Boost (so
# that their security updates reach it), with Debian's build flags. tsan (ThreadSanitizer, for mw
# forward's loops on several threads) is not part of CI; -Wno-tsan because g++ warns that it
# does not model the fences in the standard library and Asio. arm64 cross-builds release
# (build/arm64) or deb (build/arm64-deb) for Linux on 64-bit ARM (cmake/aarch64-linux-gnu.cmake,
# scripts/arm64.sh); its tests run against the local service of this machine's release build.
# MW_JOBS, when set, is ninja's -j.
. "$(dirname "$0")/lib.sh"
kind=${1:-release}
arch=${2:-}
usage() { echo "usage: scripts/build.sh [release|asan|tsan|deb] [arm64]" >&2; exit 2; }
case "$kind" in
  release | asan | tsan | deb) ;;
  *) usage ;;
esac
case "$arch" in
  "") preset=$kind ;;
  arm64) [[ "$kind" == release || "$kind" == deb ]] || usage
    preset=arm64
    [ "$kind" = release ] || preset=arm64-$kind ;;
  *) usage ;;
esac
build_preset "$preset"
