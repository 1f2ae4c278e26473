#!/usr/bin/env bash
# Rewrites build/dist/SHA256SUMS over every release artefact there (each file named mw-*), in the
# form `sha256sum -c` reads. Each step that adds an artefact runs it again, so the list always
# names what the folder holds.
set -euo pipefail
cd "$(dirname "$0")/../build/dist"
export LC_ALL=C # the files in the same order everywhere
files=()
for f in mw-*; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "checksums: no mw-* file in build/dist" >&2; exit 1; }
sha256sum -- "${files[@]}" >SHA256SUMS.new
mv SHA256SUMS.new SHA256SUMS
