#!/usr/bin/env bash
# Rewrites build/dist/SHA256SUMS over every release artefact there (the archives and installers,
# mw-*, and the Debian packages, mw_*.deb), in the form `sha256sum -c` reads. Each step that
# adds an artefact runs it again, so the list always names what the folder holds.
. "$(dirname "$0")/lib.sh"
cd build/dist
export LC_ALL=C # the files in the same order everywhere
files=()
for f in mw-* mw_*.deb; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || fail "no artefact in build/dist"
sha256sum -- "${files[@]}" >SHA256SUMS.new
mv SHA256SUMS.new SHA256SUMS
