#!/usr/bin/env bash
# Makes the portable Linux archive: scripts/archive.sh [BUILD-TREE] [ARCH] (by default this
# machine's architecture, as `uname -m` names it, and its static build, build/ARCH-linux-musl).
# BUILD-TREE is a static build (scripts/static.sh ARCH build), whose mw needs nothing but the
# kernel; its mw is built first if need be. Writes build/dist/mw-<version>-linux-<ARCH>.tar.gz,
# whose one folder of the same name is laid out as a prefix to copy into ~/.local or /usr/local,
# as `cmake --install` lays it out (bin/mw, stripped; the manual page, gzipped as man finds it
# there; the bash and zsh completions; the licence and README.md), drops that architecture's
# archives of other versions, and rewrites build/dist/SHA256SUMS. The same commit gives the same
# bytes: names in order, owned by root, dated as the commit, gzip without a name or time.
. "$(dirname "$0")/lib.sh"
arch=${2:-$(uname -m)}
build=${1:-build/$arch-linux-musl}
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a build tree"

ninja_in "$build" mw mw_docs >/dev/null
version=$(cat "$build/version.txt")
name=mw-$version-linux-$arch
# The build's own strip, which a cross-build's toolchain names.
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/mw-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT

root=$work/$name
install -d "$root/bin" "$root/share/man/man1" "$root/share/bash-completion/completions" \
  "$root/share/zsh/site-functions" "$root/share/doc/mw"
"${strip:-strip}" -o "$root/bin/mw" "$build/cli/cmd/mw/mw"
install -m 644 "$build/mw.1.gz" "$root/share/man/man1/mw.1.gz"
install -m 644 dist/mw.bash "$root/share/bash-completion/completions/mw"
install -m 644 dist/_mw "$root/share/zsh/site-functions/_mw"
install -m 644 LICENSE README.md "$root/share/doc/mw/"

date=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
mkdir -p build/dist
tar -C "$work" --format=ustar --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$date" --mode=u=rwX,go=rX -cf - "$name" | gzip -9n >"$work/$name.tar.gz"
rm -f build/dist/mw-*-linux-"$arch".tar.gz
mv "$work/$name.tar.gz" build/dist/
scripts/checksums.sh
echo "build/dist/$name.tar.gz: $(stat -c %s "build/dist/$name.tar.gz") bytes"
