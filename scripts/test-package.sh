#!/usr/bin/env bash
# Builds the Debian package from the package's build tree (scripts/build.sh deb: the system's
# shared libraries), unpacks it into a throw-away root and checks what a person who installs it
# gets: the package's name, version, dependencies and documents, lintian's verdict, the
# installed mw, its manual page, and its bash completion against the local service; then
# installs it with apt on a clean Debian 12 root and uses it there (cli/tests/package). Also
# checks what `cmake --install` puts under a prefix. Run as root after scripts/build.sh deb.
#
# scripts/test-package.sh arm64 checks the cross-built arm64 package (scripts/build.sh deb arm64,
# in build/arm64-deb) alike, running its mw under qemu-user against the local service of this
# machine's release build; all but the clean Debian 12 root, which is this machine's own
# architecture (its programs would need binfmt_misc to run under the emulator).
. "$(dirname "$0")/lib.sh"
native=$(dpkg --print-architecture)
arch=${1:-$native}
run=() # what runs a program of the package's architecture
case "$arch" in
  "$native") build=$PWD/build/deb; service=$build/tools/local-service/marrowick-local ;;
  arm64) build=$PWD/build/arm64-deb; run=(qemu-aarch64 -L /)
    service=$PWD/build/release/tools/local-service/marrowick-local ;;
  *) echo "usage: scripts/test-package.sh [arm64]" >&2; exit 2 ;;
esac
work=$(mktemp -d /tmp/mw-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

version=$("${run[@]}" "$build/cli/cmd/mw/mw" version)
rm -rf "$build/package"
(cd "$build" && cpack -B "$build/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
full=$version-1 # the package's version: mw's and the Debian revision
deb=$build/package/mw_${full}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$build/package")"

# The package's version is the one mw prints and the Debian revision; its dependencies are the
# trusted roots and the runtime packages that hold every shared library the installed mw loads
# (the system's OpenSSL, ICU and Boost among them), each named once.
[ "$(dpkg-deb -f "$deb" Package)" = mw ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$full" ] || fail "version $(dpkg-deb -f "$deb" Version), mw says $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
[ "$names" = "ca-certificates libboost-json1.81.0 libboost-url1.81.0 libc6 libgcc-s1 libicu72 libssl3 libstdc++6 " ] ||
  fail "dependencies: $depends"
[ "$recommends" = openssh-client ] || fail "recommends: $recommends"
# The description's lines within 80 columns (dpkg-deb prints the extended ones after a space).
long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
[ -z "$long" ] || fail "description lines over 80 columns: $long"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
echo "Depends: $depends"
echo "Recommends: $recommends"

# lintian, with the package's own overrides: no error and no warning.
lintian --fail-on none --display-info --show-overrides "$deb" >"$work/lintian" 2>&1 ||
  { cat "$work/lintian"; fail "lintian did not run"; }
grep -v '^running with root privileges' "$work/lintian" || true
! grep -q '^[EW]: ' "$work/lintian" || fail "lintian: errors or warnings"

dpkg -x "$deb" "$work/root"
usr=$work/root/usr

# The C library the package asks for is one that has every version mw asks the loader for
# (GLIBC_ABI_DT_RELR, for packed relocations, came with 2.36).
need=$(readelf -V "$usr/bin/mw" | grep -o 'GLIBC_[0-9][0-9.]*[0-9]\|GLIBC_ABI_DT_RELR' |
  sed 's/GLIBC_ABI_DT_RELR/2.36/; s/GLIBC_//' | sort -V | tail -1)
asked=$(echo "$depends" | grep -o 'libc6 (>= [0-9.]*' | grep -o '[0-9.]*$' | sort -V | tail -1)
[ "$(printf '%s\n%s\n' "$need" "$asked" | sort -V | tail -1)" = "$asked" ] ||
  fail "mw needs glibc $need, the package asks for libc6 >= ${asked:-nothing}: $depends"
(cd "$work/root" && find . -type f | sort) >"$work/files"
diff -u - "$work/files" <<'EOF' || fail "the package's files differ"
./usr/bin/mw
./usr/share/bash-completion/completions/mw
./usr/share/doc/mw/changelog.Debian.gz
./usr/share/doc/mw/copyright
./usr/share/lintian/overrides/mw
./usr/share/man/man1/mw.1.gz
./usr/share/zsh/vendor-completions/_mw
EOF
# Debian's documents: the machine-readable copyright names the licence, whose text the system
# has; the changelog's one entry is this version.
copyright=$usr/share/doc/mw/copyright
format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
[ "$(head -n 1 "$copyright")" = "$format" ] || fail "copyright is not machine-readable"
[ "$(grep -c '^License: Apache-2.0$' "$copyright")" = 2 ] || fail "copyright does not name Apache-2.0"
licence=/usr/share/common-licenses/Apache-2.0
grep -qF "\"$licence\"" "$copyright" && [ -f "$licence" ] || fail "copyright does not point at $licence"
entry=$(gzip -dc "$usr/share/doc/mw/changelog.Debian.gz" | head -n 1)
[ "$entry" = "mw ($full) unstable; urgency=medium" ] || fail "changelog: $entry"
gzip -dc "$usr/share/man/man1/mw.1.gz" >"$work/mw.1"
# The libraries that the package's own loader (the program interpreter mw names) loads for it.
loader=$(readelf -l "$usr/bin/mw" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
libs=$("${run[@]}" "$loader" --list "$usr/bin/mw") || fail "$loader --list $usr/bin/mw failed"
for lib in $(echo "$libs" | awk '$3 ~ /^\// { print $3 }'); do
  # dpkg knows a library by the path its package installed, /lib or /usr/lib.
  owner=$({ dpkg -S "$lib" || dpkg -S "$(readlink -f "$lib")"; } 2>/dev/null | head -n 1 | cut -d: -f1) ||
    fail "$lib belongs to no package"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "$lib comes from $owner, which the package does not depend on"
done

# The installed mw runs, and says what the built one says.
[ "$("${run[@]}" "$usr/bin/mw" version)" = "$version" ] || fail "installed mw version"
"${run[@]}" "$usr/bin/mw" help >"$work/help" || fail "installed mw help"
"${run[@]}" "$build/cli/cmd/mw/mw" help | cmp -s - "$work/help" || fail "installed mw help differs"

# bash-completion and zsh find the completions where the package puts them (bash-completion's
# loader returns 124 when it has loaded one).
XDG_DATA_DIRS=$usr/share bash --norc --noprofile -c \
  'source /usr/share/bash-completion/bash_completion; _completion_loader mw; complete -p mw' \
  </dev/null >"$work/complete" 2>&1
grep -qx 'complete -F _mw mw' "$work/complete" || fail "bash-completion does not load it: $(cat "$work/complete")"
zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -d "$2" && print -r -- $_comps[mw]' \
  zsh "$usr/share/zsh/vendor-completions" "$work/zcompdump" </dev/null >"$work/complete" 2>&1
grep -qx _mw "$work/complete" || fail "zsh does not load it: $(cat "$work/complete")"

# The manual page and the bash completion, as installed (with Debian's python3 and pytest, as
# CTest runs them); under an emulator, through a script named mw that runs the installed one.
mw=$usr/bin/mw
emulated=()
if [ ${#run[@]} -gt 0 ]; then
  mkdir "$work/emulated"
  mw=$work/emulated/mw
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${run[*]}" "$usr/bin/mw" >"$mw"
  chmod +x "$mw"
  emulated=(MW_SELF="$usr/bin/mw" MW_EMULATED=1)
fi
env MW_BIN="$mw" "${emulated[@]}" MW_MANPAGE="$work/mw.1" \
  MW_BASH_COMPLETION="$usr/share/bash-completion/completions/mw" MW_LOCAL_SERVICE="$service" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider cli/tests/e2e/test_manpage.py \
  cli/tests/e2e/test_completion.py </dev/null

# cmake --install under another prefix: zsh's completion goes where zsh looks outside /usr.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sort) >"$work/files"
diff -u - "$work/files" <<'EOF' || fail "cmake --install's files differ"
./bin/mw
./share/bash-completion/completions/mw
./share/doc/mw/LICENSE
./share/man/man1/mw.1.gz
./share/zsh/site-functions/_mw
EOF
cmp -s LICENSE "$work/prefix/share/doc/mw/LICENSE" || fail "cmake --install's LICENSE differs"

# The package goes out with the archives: a copy in build/dist, in the checksum list (that
# architecture's packages of other versions dropped).
mkdir -p build/dist
rm -f build/dist/mw_*_"$arch".deb
cp "$deb" build/dist/
scripts/checksums.sh
(cd build/dist && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
grep -q " $(basename "$deb")\$" build/dist/SHA256SUMS || fail "SHA256SUMS does not list the package"

# apt installs the package on a clean Debian 12 root, where mw works (the root is kept in build/).
if [ "$arch" != "$native" ]; then
  echo "package checks passed (the clean Debian 12 root is $native only)"
  exit 0
fi
MW_DEB=$deb MW_LOCAL_SERVICE=$service \
  MW_DEBIAN_ROOT=$PWD/build/debian12-root \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --tb=short cli/tests/package/test_debian_root.py \
  </dev/null
echo "package checks passed"
