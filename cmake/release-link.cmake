# How the executables of a release build are linked: OpenSSL, ICU, Boost and the C++ runtime
# linked in, ICU's one data item compiled in, the code that mw's everyday commands run laid
# out together, and the relative relocations packed. Included from the top CMakeLists.txt
# before the libraries are looked for, whose static forms it asks for.
#
# Linking OpenSSL, ICU, Boost and the C++ runtime into the executables halves the time mw takes
# to start and cuts its resident set by a fifth
# (bench/results/2026-12-14-lean-tunnels-and-start-up.md): the dynamic loader no longer
# resolves thousands of symbols across seven libraries, and only the code mw calls is mapped. The C library stays shared. A packager who
# wants OpenSSL's security updates to reach mw without a rebuild turns this off, as the Debian
# package's build does (the preset deb; bench/results/2026-12-18-shared-vs-static.md).
if(MW_SANITIZE OR MW_FUZZ OR WIN32)
  set(MW_STATIC_LIBS_DEFAULT OFF)
else()
  set(MW_STATIC_LIBS_DEFAULT ON)
endif()
option(MW_STATIC_LIBS "Link OpenSSL, ICU, Boost and the C++ runtime statically" ${MW_STATIC_LIBS_DEFAULT})
# A Windows build is static through its toolchain (cmake/mingw-w64.cmake) and the top
# CMakeLists.txt.
if(NOT MW_STATIC_LIBS OR WIN32)
  return()
endif()

set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# FindICU has no switch for static libraries: look for archives only.
set(mw_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
include(${CMAKE_CURRENT_LIST_DIR}/icu-data.cmake)
if(MW_ICU_DATA_ITEM)
  # A build of ICU's common part alone, with the data item beside it (scripts/zig-deps.sh).
  find_package(ICU REQUIRED COMPONENTS uc)
  mw_icu_data(${MW_ICU_DATA_ITEM})
else()
  find_package(ICU REQUIRED COMPONENTS uc data)
  mw_icu_data(${ICU_DATA_LIBRARY})
endif()
set(CMAKE_FIND_LIBRARY_SUFFIXES ${mw_suffixes})
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES mw_icudata ${CMAKE_DL_LIBS})
if(MW_ZIG)
  # zig c++ links its C++ runtime in by itself (cmake/zig.cmake links everything in), with its
  # own lld, which takes neither a symbol order nor -z pack-relative-relocs.
  target_link_options(mw_flags INTERFACE -Wl,--gc-sections)
  # mimalloc instead of musl's allocator, where scripts/zig-deps.sh built it (Linux).
  if(EXISTS ${MW_ZIG_DEPS}/lib/mimalloc.o)
    target_link_libraries(mw_flags INTERFACE ${MW_ZIG_DEPS}/lib/mimalloc.o)
    target_compile_definitions(mw_flags INTERFACE MW_MIMALLOC)
  endif()
  return()
endif()
target_link_options(mw_flags INTERFACE -static-libstdc++ -static-libgcc -Wl,--gc-sections)

# The position-independent executable's relative relocations (vtables, OpenSSL's tables) in
# the packed form: a few kilobytes instead of 570 KB read at every start. Packed, they need
# the dynamic loader of glibc 2.36 or later (GLIBC_ABI_DT_RELR), which the Debian 12 build
# runs on; the portable archives carry the static build instead (cmake/zig.cmake).
include(CheckLinkerFlag)
set(mw_pack_relocs -Wl,-z,pack-relative-relocs)
# lld, where there is one that packs relocations, also lays out the functions that mw's
# everyday commands run side by side (cmake/hot-functions.txt: an input of the link, written by
# scripts/hot-functions.py, so beside this file rather than among the sources): the kernel
# maps code in blocks of up to 64 KiB around each page touched, so scattered, that code keeps
# nearly all of the text resident; together, about half
# (bench/results/2026-12-15-code-laid-out-by-use.md). Each function in a section of its own
# lets the linker move it alone. The compiler driver finds the chosen lld through a link named
# ld.lld in the build tree.
find_program(MW_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 ld.lld-15 ld.lld)
set(mw_lld_major 0)
if(MW_LLD)
  # lld before 15 only warns that it cannot pack relocations.
  execute_process(COMMAND ${MW_LLD} --version OUTPUT_VARIABLE mw_lld_version ERROR_QUIET)
  if(mw_lld_version MATCHES "LLD ([0-9]+)")
    set(mw_lld_major ${CMAKE_MATCH_1})
  endif()
endif()
set(mw_lld_options)
if(mw_lld_major GREATER_EQUAL 15)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lld)
  file(CREATE_LINK ${MW_LLD} ${CMAKE_BINARY_DIR}/lld/ld.lld SYMBOLIC)
  set(mw_lld_options -fuse-ld=lld -B${CMAKE_BINARY_DIR}/lld/)
  set(mw_order_options
      -Wl,--symbol-ordering-file=${CMAKE_SOURCE_DIR}/cmake/hot-functions.txt
      -Wl,--no-warn-symbol-ordering)
  check_linker_flag(CXX "${mw_lld_options};-Wl,-z,pack-relative-relocs;${mw_order_options}"
                    MW_HAS_LLD_ORDERING)
endif()
if(MW_HAS_LLD_ORDERING)
  target_compile_options(mw_flags INTERFACE -ffunction-sections)
  target_link_options(mw_flags INTERFACE ${mw_lld_options} ${mw_pack_relocs})
  set(MW_HOT_FUNCTIONS ${CMAKE_SOURCE_DIR}/cmake/hot-functions.txt)
else()
  # GNU ld 2.40 (Debian 12's) packs them for x86 only; for aarch64 it warns that it ignores
  # the option, at every link. Made an error (by --fatal-warnings, given first), that warning
  # fails the check, and such a build keeps the unpacked relocations, warning-free.
  check_linker_flag(CXX "-Wl,--fatal-warnings;-Wl,-z,pack-relative-relocs" MW_HAS_PACKED_RELOCS)
  if(MW_HAS_PACKED_RELOCS)
    target_link_options(mw_flags INTERFACE ${mw_pack_relocs})
  endif()
endif()
