#!/usr/bin/env bash
# The Windows build of mw on Debian: installs what it needs (scripts/windows-deps.sh),
# cross-builds mw.exe with mingw-w64 and runs its tests under Wine, against the local service
# of the Linux build. Usage: scripts/windows.sh [build|test] (default test, which builds first).
# Everything stays in build/windows: the dependencies, the build, and the Wine prefix, which
# each test run makes anew.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-test}
case "$what" in
  build | test) ;;
  *) echo "usage: scripts/windows.sh [build|test]" >&2; exit 2 ;;
esac
dir=build/windows
start=$SECONDS

scripts/windows-deps.sh "$dir"
[ -f "$dir/build.ninja" ] ||
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMW_WINDOWS_DEPS="$PWD/$dir/deps/prefix" \
    >/dev/null
ninja -C "$dir"
[ "$what" = build ] && exit 0

# The local service and the Linux mw, whose output the Windows one must match.
scripts/build.sh release >/dev/null

# Wine, headless, in a prefix of its own; its server is stopped however the tests end.
export WINEPREFIX=$PWD/$dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p  # stays up between the tests' programs, until the trap stops it
# The first program of a server starts Wine's own services, which keep its standard streams:
# let that be one whose streams nobody waits on.
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

echo "== tests (windows, under wine)"
MW_EXE=$PWD/$dir/cli/cmd/mw/mw.exe MW_WINE_HELPERS=$PWD/$dir/cli/tests/wine \
  MW_BIN=$PWD/build/release/cli/cmd/mw/mw \
  MW_LOCAL_SERVICE=$PWD/build/release/tools/local-service/marrowick-local \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider cli/tests/wine </dev/null
echo "windows stage in $((SECONDS - start)) s"
