#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|asan|tsan] (default release).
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
  *) echo "usage: scripts/build.sh [release|asan|tsan]" >&2; exit 2 ;;
esac
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
