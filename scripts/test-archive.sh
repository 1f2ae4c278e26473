#!/usr/bin/env bash
# Makes the portable Linux archive (scripts/archive.sh) and checks it as a user gets it: the
# checksum list verifies it, and unpacked into an empty directory its mw runs against the local
# service, its files are where man, bash-completion and zsh find them, and its binary needs no
# library but glibc's, no newer than README.md states (cli/tests/package/test_archive.py).
#   scripts/test-archive.sh [BUILD-TREE] [ARCH]      (as scripts/archive.sh; build/release)
# MW_RUNNER runs the archive's mw where this machine cannot (a cross-build's: qemu-aarch64 -L
# ROOT); the local service is the release build's, which runs here.
. "$(dirname "$0")/lib.sh"
build=${1:-build/release}
arch=${2:-$(uname -m)}
scripts/archive.sh "$build" "$arch"
name=mw-$(cat "$build/version.txt")-linux-$arch.tar.gz
# The checksum list names the archive, and every file it names is as listed.
awk -v name="$name" '$2 == name { found = 1 } END { exit !found }' build/dist/SHA256SUMS ||
  fail "$name is not in build/dist/SHA256SUMS"
(cd build/dist && sha256sum --check --strict --quiet SHA256SUMS)
MW_ARCHIVE=$PWD/build/dist/$name MW_BUILD=$(cd "$build" && pwd) \
  MW_LOCAL_SERVICE=${MW_LOCAL_SERVICE:-$PWD/build/release/tools/local-service/marrowick-local} \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --tb=short cli/tests/package/test_archive.py \
  </dev/null
echo "archive checks passed"
