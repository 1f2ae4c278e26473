#!/usr/bin/env bash
# Builds the Debian package from the package's build tree (scripts/build.sh deb: the system's
# shared libraries), unpacks it into a throw-away root and checks what a person who installs it
# gets: the package's name, version, dependencies and documents, lintian's verdict, the
# installed mw, its manual page, and its bash completion against the local service; then
# installs it with apt on a clean root of this machine's Debian release and uses it there
# (cli/tests/package). Also checks what `cmake --install` puts under a prefix. Run as root after
# scripts/build.sh deb.
#
# scripts/test-package.sh arm64 checks the cross-built arm64 package (scripts/build.sh deb arm64,
# in build/arm64-deb) alike, running its mw under qemu-user against the local service of this
# machine's release build; all but the clean Debian 12 root, which is this machine's own
# architecture (its programs would need binfmt_misc to run under the emulator).
#
# scripts/test-package.sh debian13 checks the Debian 13 package, built in a Debian 13 root
# (scripts/debian13.sh: build/debian13/deb, made in build/debian13-build), alike: cpack, the
# built mw and lintian (Debian 13's) run in that root (scripts/in-root.sh); what needs the
# package's mw to run on this machine (its libraries are Debian 13's) is checked on the clean
# Debian 13 root instead, where apt installs it: mw there, and the packages its libraries are of.
. "$(dirname "$0")/lib.sh"
native=$(dpkg --print-architecture)
target=${1:-$native}
arch=$target
release=$(. /etc/os-release && echo "$VERSION_ID") # the Debian release the package is for
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
run=()     # what runs a program of the package's architecture
in_root=() # what runs a program of the package's release, when not this machine's
case "$target" in
  "$native") build=$PWD/build/deb; service=$build/tools/local-service/marrowick-local ;;
  arm64) build=$PWD/build/arm64-deb; run=(qemu-aarch64 -L /)
    service=$PWD/build/release/tools/local-service/marrowick-local ;;
  debian13) arch=$native release=13 suite=trixie build=$PWD/build/debian13/deb
    in_root=(scripts/in-root.sh build/debian13-build build/debian13)
    service=$PWD/build/deb/tools/local-service/marrowick-local ;;
  *) echo "usage: scripts/test-package.sh [arm64|debian13]" >&2; exit 2 ;;
esac
work=$(mktemp -d /tmp/mw-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

rm -rf "$build/package"
if [ ${#in_root[@]} -eq 0 ]; then
  version=$("${run[@]}" "$build/cli/cmd/mw/mw" version)
  (cd "$build" && cpack -B "$build/package") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
else # inside the root, its build/ is build/debian13
  version=$("${in_root[@]}" build/deb/cli/cmd/mw/mw version)
  "${in_root[@]}" bash -c 'cd build/deb && cpack -B "$PWD/package"' >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
fi
# The package's version: mw's, and the Debian revision, which names the release (1~deb12u1 on
# Debian 12), so that the release's packages sort before the next one's.
revision=1~deb${release}u1
full=$version-$revision
deb=$build/package/mw_${full}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$build/package")"
# Upgrading the system to the next release replaces the package with that release's of the same
# version, and a rebuild for this release (1~deb12u2) stays below it too.
sorts_before() { dpkg --compare-versions "$1" lt "$2" || fail "version $1 does not sort before $2"; }
sorts_before "$version-1~deb$((release - 1))u1" "$full"
sorts_before "$full" "$version-1~deb${release}u2"
sorts_before "$version-1~deb${release}u2" "$version-1~deb$((release + 1))u1"

# The package's version is the one mw prints and the Debian revision; its dependencies are the
# trusted roots and the runtime packages that hold every shared library the installed mw loads
# (the system's OpenSSL, ICU and Boost among them), each named once.
[ "$(dpkg-deb -f "$deb" Package)" = mw ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$full" ] || fail "version $(dpkg-deb -f "$deb" Version), mw says $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
case "$release" in
  12) expected="ca-certificates libboost-json1.81.0 libboost-url1.81.0 libc6 libgcc-s1 libicu72 libssl3 libstdc++6 " ;;
  # Debian 13's OpenSSL is libssl3t64 (64-bit time_t throughout)
  13) expected="ca-certificates libboost-json1.83.0 libboost-url1.83.0 libc6 libgcc-s1 libicu76 libssl3t64 libstdc++6 " ;;
  *) fail "no dependencies known for a package of Debian $release" ;;
esac
[ "$names" = "$expected" ] || fail "dependencies: $depends"
[ "$recommends" = openssh-client ] || fail "recommends: $recommends"
# The description's lines within 80 columns (dpkg-deb prints the extended ones after a space).
long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
[ -z "$long" ] || fail "description lines over 80 columns: $long"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
echo "Depends: $depends"
echo "Recommends: $recommends"

# lintian (the package's release's): no error, no warning, and no override left that nothing
# needs (the package has none now: one for a first upload's changelog stopped applying when the
# revision became 1~deb12u1, and lintian reports that only as information).
lint=(lintian --fail-on none --display-info --show-overrides)
if [ ${#in_root[@]} -eq 0 ]; then
  "${lint[@]}" "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian"; fail "lintian did not run"; }
else
  "${in_root[@]}" "${lint[@]}" "build/deb/package/$(basename "$deb")" >"$work/lintian" 2>&1 ||
    { cat "$work/lintian"; fail "lintian did not run"; }
fi
grep -v '^running with root privileges' "$work/lintian" || true
! grep -q '^[EW]: ' "$work/lintian" || fail "lintian: errors or warnings"
! grep -q -- '-override ' "$work/lintian" || fail "lintian: overrides that match nothing"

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

# bash-completion and zsh find the completions where the package puts them (bash-completion's
# loader returns 124 when it has loaded one).
XDG_DATA_DIRS=$usr/share bash --norc --noprofile -c \
  'source /usr/share/bash-completion/bash_completion; _completion_loader mw; complete -p mw' \
  </dev/null >"$work/complete" 2>&1
grep -qx 'complete -F _mw mw' "$work/complete" || fail "bash-completion does not load it: $(cat "$work/complete")"
zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -d "$2" && print -r -- $_comps[mw]' \
  zsh "$usr/share/zsh/vendor-completions" "$work/zcompdump" </dev/null >"$work/complete" 2>&1
grep -qx _mw "$work/complete" || fail "zsh does not load it: $(cat "$work/complete")"

# What runs the package's mw on this machine (or under its emulator); a Debian 13 package's
# mw needs Debian 13's libraries, and the clean Debian 13 root below checks it there (the
# libraries it loads and their packages, mw version, mw devices).
if [ ${#in_root[@]} -eq 0 ]; then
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
else
  # What only a running mw checks (the manual page against mw help, the completions asking mw
  # devices) is, unpacked, the Debian 12 package's of the same version, which was checked so.
  twin=build/dist/mw_${version}-1~deb12u1_$arch.deb
  if [ -f "$twin" ]; then
    dpkg -x "$twin" "$work/twin"
    for f in usr/share/bash-completion/completions/mw usr/share/zsh/vendor-completions/_mw \
      usr/share/doc/mw/copyright; do
      cmp "$work/twin/$f" "$work/root/$f" || fail "/$f differs from the Debian 12 package's"
    done
    gzip -dc "$work/twin/usr/share/man/man1/mw.1.gz" | cmp - "$work/mw.1" ||
      fail "the manual page differs from the Debian 12 package's"
  else
    echo "not compared with the Debian 12 package: no $twin (scripts/test-package.sh makes it)"
  fi
fi

# The package goes out with the archives: a copy in build/dist, in the checksum list (that
# release's and architecture's packages of other versions dropped).
mkdir -p build/dist
rm -f build/dist/mw_*-"${revision}_$arch".deb
cp "$deb" build/dist/
scripts/checksums.sh
(cd build/dist && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
grep -q " $(basename "$deb")\$" build/dist/SHA256SUMS || fail "SHA256SUMS does not list the package"

# apt installs the package on a clean root of its release, where mw works (the root is kept in
# build/, as build/debian12-root or build/debian13-root).
if [ "$arch" != "$native" ]; then
  echo "package checks passed (the clean Debian $release root is $native only)"
  exit 0
fi
MW_DEB=$deb MW_LOCAL_SERVICE=$service MW_DEBIAN_SUITE=$suite \
  MW_DEBIAN_ROOT=$PWD/build/debian$release-root \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --tb=short cli/tests/package/test_debian_root.py \
  </dev/null
echo "package checks passed"
