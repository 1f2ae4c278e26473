#!/usr/bin/env bash
# What a portable build of mw with Zig needs (zig c++ for one target), as static libraries built
# from Debian's source packages: scripts/zig-deps.sh TARGET [DIR]
#   TARGET   x86_64-linux-musl, aarch64-linux-musl, x86_64-macos or aarch64-macos
#   DIR      where everything goes, default build/TARGET; the build tree is DIR itself
# Makes DIR/deps/prefix for cmake/zig.cmake: bin/ (cc, c++, ar and ranlib: zig for TARGET, with
# its caches under build/zig-cache), include/ (OpenSSL, ICU, GoogleTest, a link to Boost's
# headers; for Linux mimalloc.h), lib/ (libssl.a, libcrypto.a, libicuuc.a, libgtest.a,
# libgtest_main.a; for Linux mimalloc.o) and share/icu/uts46.nrm. OpenSSL is 3.5, the long-term
# release, from Debian 13's source package; ICU is Debian 12's, whose tools (icupkg, genccode)
# package its data item here; mimalloc, which takes the place of musl's allocator, Debian 13's.
# Boost.JSON and Boost.URL are compiled from their headers in the build (cli/core/boost_src.cpp).
# Everything is position-independent, as the executables are. A second run finds the prefix made
# from the same sources (and by the same script) and only checks the packages.
. "$(dirname "$0")/lib.sh"
target=${1:-}
case "$target" in
  x86_64-linux-musl) openssl_target=linux-x86_64 ;;
  aarch64-linux-musl) openssl_target=linux-aarch64 ;;
  x86_64-macos) openssl_target=darwin64-x86_64-cc ;;
  aarch64-macos) openssl_target=darwin64-arm64-cc ;;
  *) echo "usage: scripts/zig-deps.sh" \
       "x86_64-linux-musl|aarch64-linux-musl|x86_64-macos|aarch64-macos [DIR]" >&2
     exit 2 ;;
esac
# For macOS, the oldest release that mw runs on, 11 (the first for Apple silicon), which the
# compilers build and link everything for.
case "$target" in
  *-macos) zig_target=$target.11.0 ;;
  *) zig_target=$target ;;
esac
dir=${2:-build/$target}
mkdir -p "$dir/deps"
deps=$(cd "$dir/deps" && pwd)
prefix=$deps/prefix
jobs=${MW_JOBS:-$(nproc)}

# 1. Packages: Boost's headers, which are the same for every target, GoogleTest's sources, ICU's
#    tools, which package its data, ninja for the build; then Zig (scripts/zig.sh).
need_packages libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev googletest icu-devtools \
  ninja-build cmake
# binutils for a Linux target, for its strip (cmake/zig.cmake).
case "$target" in
  x86_64-linux-musl) need_packages binutils-x86-64-linux-gnu ;;
  aarch64-linux-musl) need_packages binutils-aarch64-linux-gnu qemu-user ;;
esac
zig=$(scripts/zig.sh)
openssl_src=$(scripts/debian-source.sh trixie openssl)
icu_src=$(scripts/debian-source.sh "$(. /etc/os-release && echo "$VERSION_CODENAME")" icu)
mimalloc_src=
[[ "$target" == *-linux-musl ]] && mimalloc_src=$(scripts/debian-source.sh trixie mimalloc)
sources="$("$zig" version) $(basename "$openssl_src") $(basename "$icu_src") ${mimalloc_src##*/}"
sources+=" googletest $(dpkg-query -W -f='${Version}' googletest) $(sha256sum <"$0" | cut -c 1-16)"
[ "$(cat "$prefix/sources.txt" 2>/dev/null)" = "$sources" ] && exit 0
rm -rf "$prefix"
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib" "$prefix/share/icu"
ln -sfn /usr/include/boost "$prefix/include/boost"

# The compilers and archivers for TARGET, as programs with no arguments of their own, which
# CMake, OpenSSL's Configure and ccache all take. Zig's caches stay in the build.
cache=$(mkdir -p build/zig-cache && cd build/zig-cache && pwd)
for tool in cc c++ ar ranlib; do
  case "$tool" in
    cc | c++) args="$tool -target $zig_target" ;;
    *) args=$tool ;;
  esac
  cat >"$prefix/bin/$tool" <<WRAPPER
#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR='$cache' ZIG_LOCAL_CACHE_DIR='$cache'
exec '$zig' $args "\$@"
WRAPPER
  chmod +x "$prefix/bin/$tool"
done
cc=$prefix/bin/cc cxx=$prefix/bin/c++ ar=$prefix/bin/ar

# 2. OpenSSL: the static libraries, without the parts that TLS 1.2/1.3 clients do not use. The
#    folder it reads the trusted roots from by default is /etc/ssl (cert.pem and certs/), which
#    only root can create on any of these systems (cli/tls/trust.cpp looks further), and it
#    reads no configuration file by itself.
start=$SECONDS
rm -rf "$deps/openssl"
mkdir -p "$deps/openssl"
tar -xf "$openssl_src" -C "$deps/openssl" --strip-components=1
(
  cd "$deps/openssl"
  ./Configure "$openssl_target" CC="$cc" AR="$ar" RANLIB="$prefix/bin/ranlib" \
    --prefix=/usr/local --openssldir=/etc/ssl \
    no-autoload-config no-shared no-tests no-docs no-apps no-engine no-legacy no-dso no-module \
    no-comp no-srp no-quic no-ssl3 no-idea no-camellia no-seed no-bf no-cast no-md4 no-mdc2 \
    no-rc2 no-rc4 no-rmd160 no-whirlpool no-sm2 no-sm3 no-sm4 no-aria no-ocb no-cms no-ts \
    no-siphash no-des no-dsa no-gost no-ct no-ocsp >/dev/null
  make -j"$jobs" build_libs >/dev/null 2>make.log || { tail -n 50 make.log >&2; exit 1; }
  cp -r include/openssl "$prefix/include/"
  cp libssl.a libcrypto.a "$prefix/lib/"
)
rm -rf "$deps/openssl"
echo "zig-deps: OpenSSL for $target in $((SECONDS - start)) s" >&2

# 3. ICU: only the files of its common part that mw's calls need (case folding, lower-casing,
#    white space and host names), and of its data the one item they read, the UTS #46 mapping
#    (uts46.nrm), which the build compiles in (cmake/icu-data.cmake). The list is ICU 72's, as
#    in scripts/windows-deps.sh.
start=$SECONDS
rm -rf "$deps/icu"
mkdir -p "$deps/icu"
tar -xf "$icu_src" -C "$deps/icu" --strip-components=1 --wildcards '*/source/common' \
  '*/source/data/in/uts46.nrm'
icu_files=(
  appendable bytesinkutil bytestream bytestrie charstr cmemory cstring edits localebuilder locid
  loclikely locmap patternprops propname putil resource stringpiece uarrsort ucase uchar ucln_cmn
  ucmndata ucol_swp udata udatamem udataswp uenum uhash uinvchar uloc uloc_keytype uloc_tag
  umapfile umath umutex unistr uobject uresbund uresdata uscript_props ustrenum ustring ustrtrns
  utf_impl util utrace utrie2 utrie_swap uvector
  # host names
  bmpset loadednormalizer2impl normalizer2 normalizer2impl punycode ubidi_props ucptrie
  umutablecptrie unifilt unifunct uniset unisetspan uts46 utypes
)
(
  cd "$deps/icu/source"
  mkdir -p obj
  # On macOS, putil.cpp takes the folder of the time zones from <tzfile.h>, which only Apple's
  # SDK has; mw asks ICU nothing about time zones, so the folder is only named, as macOS has it.
  case "$target" in
    *-macos) printf '#define TZDIR "/var/db/timezone/zoneinfo"\n#define TZDEFAULT "/etc/localtime"\n' \
      >common/tzfile.h ;;
  esac
  printf 'common/%s.cpp\n' "${icu_files[@]}" |
    CXX=$cxx xargs -P "$jobs" -I{} sh -c '"$CXX" -std=c++17 -O2 -fPIC -w -DU_COMMON_IMPLEMENTATION \
      -DU_STATIC_IMPLEMENTATION -Icommon -c "$1" -o "obj/$(basename "${1%.cpp}").o"' _ {}
  "$ar" rcs "$prefix/lib/libicuuc.a" obj/*.o
  cp -r common/unicode "$prefix/include/"
  cp data/in/uts46.nrm "$prefix/share/icu/"
)
rm -rf "$deps/icu"
echo "zig-deps: ICU for $target in $((SECONDS - start)) s" >&2

# 4. mimalloc, for Linux: musl's allocator gives freed memory back to the system far less
#    readily than glibc's and moves large blocks more slowly (bench/results/2027-01-03-static.md).
#    One object, the whole allocator with malloc, free and the rest under their own names, which
#    the link puts before the C library (cmake/release-link.cmake).
if [ -n "$mimalloc_src" ]; then
  start=$SECONDS
  rm -rf "$deps/mimalloc"
  mkdir -p "$deps/mimalloc"
  tar -xf "$mimalloc_src" -C "$deps/mimalloc" --strip-components=1
  "$cc" -std=c11 -O2 -fPIC -DNDEBUG -DMI_MALLOC_OVERRIDE -DMI_LIBC_MUSL -w \
    -I"$deps/mimalloc/include" -c "$deps/mimalloc/src/static.c" -o "$prefix/lib/mimalloc.o"
  cp "$deps/mimalloc/include/mimalloc.h" "$prefix/include/"
  rm -rf "$deps/mimalloc"
  echo "zig-deps: mimalloc for $target in $((SECONDS - start)) s" >&2
fi

# 5. GoogleTest, for the unit tests, from the sources Debian's googletest package installs.
start=$SECONDS
gtest=/usr/src/googletest/googletest
mkdir -p "$deps/gtest"
printf '%s\n' gtest-all gtest_main |
  CXX=$cxx GTEST=$gtest xargs -P 2 -I{} sh -c '"$CXX" -std=c++17 -O2 -fPIC -w -I"$GTEST" \
    -I"$GTEST/include" -c "$GTEST/src/$1.cc" -o "'"$deps"'/gtest/$1.o"' _ {}
"$ar" rcs "$prefix/lib/libgtest.a" "$deps/gtest/gtest-all.o"
"$ar" rcs "$prefix/lib/libgtest_main.a" "$deps/gtest/gtest_main.o"
cp -r "$gtest/include/gtest" "$prefix/include/"
rm -rf "$deps/gtest"
echo "zig-deps: GoogleTest for $target in $((SECONDS - start)) s" >&2
echo "$sources" >"$prefix/sources.txt"
