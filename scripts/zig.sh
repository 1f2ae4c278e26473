#!/usr/bin/env bash
# Installs the Zig toolchain (zig cc / zig c++: clang, libc++, musl and macOS' libc headers)
# that the portable builds use, and prints the path of its zig on standard output:
#   zig=$(scripts/zig.sh)
# It comes from PyPI's ziglang at the version and wheel hashes that scripts/zig-requirements.txt
# pins (pip --require-hashes refuses any other file), into a venv of the build, build/zig-venv.
# Quick when that venv holds the pinned version already.
. "$(dirname "$0")/lib.sh"
venv=$PWD/build/zig-venv
requirements=scripts/zig-requirements.txt
stamp=$venv/requirements.txt
if ! cmp -s "$requirements" "$stamp"; then
  need_packages python3-venv
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check --no-deps --only-binary=:all: \
    --require-hashes -r "$requirements" >&2
  cp "$requirements" "$stamp"
fi
zig=$("$venv/bin/python3" -c 'import os, ziglang; print(os.path.dirname(ziglang.__file__))')/zig
[ -x "$zig" ] || fail "no zig in $venv"
echo "$zig"
