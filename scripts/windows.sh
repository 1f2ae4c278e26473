#!/usr/bin/env bash
# The Windows build of mw on Debian: installs what it needs (scripts/windows-deps.sh),
# cross-builds mw.exe with mingw-w64 and runs its tests under Wine, against the local service
# of the Linux build. Usage: scripts/windows.sh [build|package|test] (default test, which
# builds and packages first). package makes the release artefacts in build/dist: the zip and
# the Windows Installer package, mw-<version>-windows-x86_64.{zip,msi}, and SHA256SUMS.
# Everything else stays in build/windows: the dependencies, the build, and the Wine prefix,
# which each test run makes anew.
. "$(dirname "$0")/lib.sh"
what=${1:-test}
case "$what" in
  build | package | test) ;;
  *) echo "usage: scripts/windows.sh [build|package|test]" >&2; exit 2 ;;
esac
dir=build/windows
dist=build/dist
start=$SECONDS

scripts/windows-deps.sh "$dir"
export MW_WINDOWS_DEPS=$PWD/$dir/deps/prefix # the preset's
build_preset windows
[ "$what" = build ] && exit 0

# The release artefacts. Both hold the same three files: mw.exe without its symbol table (5 MB
# that only a debugger would read), and the licence and README as .txt with CRLF line ends,
# which every Windows opens with a double-click and shows as lines.
version=$(cat "$dir/version.txt")  # what mw.exe version prints: 0.1.0+a735eb5
stage=$dir/package
rm -rf "$stage"
mkdir -p "$stage" "$dist"
x86_64-w64-mingw32-strip -o "$stage/mw.exe" "$dir/cli/cmd/mw/mw.exe"
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
sed 's/$/\r/' README.md >"$stage/README.txt"
name=mw-$version-windows-x86_64
rm -f "$dist"/mw-*-windows-x86_64.*
# The zip: the files at its top, as Explorer's "Extract All" puts them into a folder of the
# zip's name anyway.
(cd "$stage" && cmake -E tar cf "$OLDPWD/$dist/$name.zip" --format=zip \
  mw.exe LICENSE.txt README.txt)
# The MSI's version must be numbers, major.minor.build, and Windows Installer upgrades by those
# three alone: the release's major and minor, then the number of commits in the history (all of
# it: a shallow clone counts fewer), which grows with every commit, across releases too (0.1.1
# comes after 0.1.0's last commit), so each build's package replaces the one before. Packages of
# one commit replace each other as well (msi.sh). Up to 65535 commits.
release=${version%%+*}
commits=$(git rev-list --count HEAD 2>/dev/null || echo 0)
dist/windows/msi.sh "$stage/mw.exe" "$stage/LICENSE.txt" "${release%.*}.$commits" \
  "$dist/$name.msi"
scripts/checksums.sh
stat -c "windows package: %n, %s bytes" "$dist"/mw-*-windows-x86_64.*
[ "$what" = package ] && exit 0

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
  MW_ZIP=$PWD/$dist/$name.zip MW_MSI=$PWD/$dist/$name.msi \
  MW_BIN=$PWD/build/release/cli/cmd/mw/mw \
  MW_LOCAL_SERVICE=$PWD/build/release/tools/local-service/marrowick-local \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider cli/tests/wine </dev/null
echo "windows stage in $((SECONDS - start)) s"
