#!/usr/bin/env bash
# What the Windows build of mw needs on Debian: the mingw-w64 cross compiler and Wine from
# Debian's packages, and OpenSSL and ICU's common part built for mingw from Debian's source
# packages: OpenSSL 3.5, the long-term release, from Debian 13's, and ICU from the machine's
# own release (scripts/debian-source.sh fetches them). Usage: scripts/windows-deps.sh [DIR]
# (default build/windows).
#
# What it builds stays under DIR/deps: the builds, and a prefix (DIR/deps/prefix) with include/
# (OpenSSL, ICU and a link to Boost's headers), lib/ (libssl.a, libcrypto.a, libicuuc.a) and
# share/icu/uts46.nrm that the toolchain file and the build use. A second run finds the prefix
# made from the same sources and only checks the packages.
. "$(dirname "$0")/lib.sh"
dir=${1:-build/windows}
mkdir -p "$dir/deps"
deps=$(cd "$dir/deps" && pwd)
prefix=$deps/prefix
jobs=${MW_JOBS:-$(nproc)}

# 1. Packages: the compiler (posix threads, for std::thread), Wine to run the tests, Boost's
#    headers, which are the same for every target, ICU's tools, which package its data, and
#    msitools' wixl, msibuild and msiinfo, which make the Windows Installer package.
packages=(g++-mingw-w64-x86-64-posix wine64 wine libboost1.81-dev libboost-json1.81-dev
          libboost-url1.81-dev icu-devtools wixl msitools)
need_packages "${packages[@]}"

# 2. The source packages, and whether the prefix was made from them.
openssl_src=$(scripts/debian-source.sh trixie openssl)
icu_src=$(scripts/debian-source.sh "$(. /etc/os-release && echo "$VERSION_CODENAME")" icu)
sources="$(basename "$openssl_src") $(basename "$icu_src")"
[ "$(cat "$prefix/sources.txt" 2>/dev/null)" = "$sources" ] && exit 0
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
ln -sfn /usr/include/boost "$prefix/include/boost"

# 3. OpenSSL: the static libraries, without the parts that TLS 1.2/1.3 clients do not use.
#    The folders it would read at run time are the Windows defaults, writable by administrators
#    only (never a path of this machine's, which on Windows anybody might create), and it
#    reads no configuration file by itself.
if [ ! -f "$prefix/lib/libssl.a" ]; then
  start=$SECONDS
  rm -rf "$deps/openssl"
  mkdir -p "$deps/openssl"
  tar -xf "$openssl_src" -C "$deps/openssl" --strip-components=1
  (
    cd "$deps/openssl"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="C:/Program Files/OpenSSL" --openssldir="C:/Program Files/Common Files/SSL" \
      no-autoload-config no-shared no-tests no-docs no-apps no-engine no-legacy no-dso no-module \
      no-quic no-comp no-srp \
      no-ssl3 no-idea no-camellia no-seed no-bf no-cast no-md4 no-mdc2 no-rc2 no-rc4 \
      no-rmd160 no-whirlpool no-sm2 no-sm3 no-sm4 no-aria no-ocb no-cms no-ts no-siphash \
      no-des no-dsa no-gost no-ct no-ocsp >/dev/null
    make -j"$jobs" build_libs >/dev/null 2>make.log || { tail -n 50 make.log >&2; exit 1; }
    cp -r include/openssl "$prefix/include/"
    cp libssl.a libcrypto.a "$prefix/lib/"
  )
  rm -rf "$deps/openssl"
  echo "windows-deps: OpenSSL in $((SECONDS - start)) s" >&2
fi

# 4. ICU: only the files of its common part that mw's calls need (case folding, lower-casing,
#    white space and host names), and of its data the one item they read, the UTS #46 mapping
#    (uts46.nrm from the source's prebuilt data), which the build compiles in (cmake/
#    icu-data.cmake). The list belongs to ICU 72: a newer ICU that needs more files fails to
#    link, loudly.
if [ ! -f "$prefix/lib/libicuuc.a" ] || [ ! -f "$prefix/share/icu/uts46.nrm" ]; then
  start=$SECONDS
  rm -rf "$deps/icu"
  mkdir -p "$deps/icu"
  tar -xf "$icu_src" -C "$deps/icu" --strip-components=1 --wildcards '*/source/common' \
    '*/source/data/in/uts46.nrm'
  # (The Windows parts of putil.cpp bring in the locale and time-zone files.)
  icu_files=(
    appendable bytesinkutil bytestream bytestrie charstr cmemory cstring edits localebuilder locid
    loclikely locmap patternprops propname putil resource stringpiece uarrsort ucase uchar ucln_cmn
    ucmndata ucol_swp udata udatamem udataswp uenum uhash uinvchar uloc uloc_keytype uloc_tag
    umapfile umath umutex unistr uobject uresbund uresdata uscript_props ustrenum ustring ustrtrns
    utf_impl util utrace utrie2 utrie_swap uvector wintz
    # host names
    bmpset loadednormalizer2impl normalizer2 normalizer2impl punycode ubidi_props ucptrie
    umutablecptrie unifilt unifunct uniset unisetspan uts46 utypes
  )
  (
    cd "$deps/icu/source"
    mkdir -p obj
    printf 'common/%s.cpp\n' "${icu_files[@]}" |
      xargs -P "$jobs" -I{} sh -c 'x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -w \
        -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -Icommon -c "$1" \
        -o "obj/$(basename "${1%.cpp}").o"' _ {}
    rm -f "$prefix/lib/libicuuc.a"
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libicuuc.a" obj/*.o
    cp -r common/unicode "$prefix/include/"
    mkdir -p "$prefix/share/icu"
    cp data/in/uts46.nrm "$prefix/share/icu/"
  )
  rm -rf "$deps/icu"
  echo "windows-deps: ICU in $((SECONDS - start)) s" >&2
fi
echo "$sources" >"$prefix/sources.txt"
