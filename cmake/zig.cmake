# Builds mw with Zig's clang (zig c++) for one target, as one executable that needs nothing of
# the system it runs on: for Linux static (musl, libc++), and for macOS against the system's
# libc alone. OpenSSL, ICU, GoogleTest, the compilers and a link to Boost's headers come from the
# prefix that scripts/zig-deps.sh makes for the target, named by MW_ZIG_DEPS (a cache variable or
# the environment):
#   cmake -S . -B build/x86_64-linux-musl -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake \
#         -DMW_ZIG_DEPS=$PWD/build/x86_64-linux-musl/deps/prefix
# The target is the one the prefix was made for (its bin/cc). A Linux build's tests run it
# against the local service of this machine's release build (MW_LOCAL_SERVICE), through
# qemu-user when it is for another processor.
if(NOT MW_ZIG_DEPS)
  set(MW_ZIG_DEPS "$ENV{MW_ZIG_DEPS}")
endif()
if(NOT EXISTS "${MW_ZIG_DEPS}/bin/c++")
  message(FATAL_ERROR "MW_ZIG_DEPS must name the prefix made by scripts/zig-deps.sh")
endif()
# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MW_ZIG_DEPS)
file(STRINGS "${MW_ZIG_DEPS}/bin/c++" mw_zig_line REGEX "-target ")
string(REGEX MATCH "-target ([a-z0-9_]+)-([a-z]+)" mw_zig_target "${mw_zig_line}")
set(MW_ZIG_TARGET ${CMAKE_MATCH_1}-${CMAKE_MATCH_2})
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
if(CMAKE_MATCH_2 STREQUAL "linux")
  set(CMAKE_SYSTEM_NAME Linux)
else()
  set(CMAKE_SYSTEM_NAME Darwin)
endif()
set(CMAKE_C_COMPILER "${MW_ZIG_DEPS}/bin/cc")
set(CMAKE_CXX_COMPILER "${MW_ZIG_DEPS}/bin/c++")
set(CMAKE_AR "${MW_ZIG_DEPS}/bin/ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${MW_ZIG_DEPS}/bin/ranlib" CACHE FILEPATH "Ranlib")

# Libraries and headers only from the prefix, never the host's.
set(CMAKE_FIND_ROOT_PATH "${MW_ZIG_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(BOOST_ROOT "${MW_ZIG_DEPS}")
set(OPENSSL_ROOT_DIR "${MW_ZIG_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ICU_ROOT "${MW_ZIG_DEPS}")
set(GTEST_ROOT "${MW_ZIG_DEPS}")
# The prefix has ICU's common part alone, its one data item beside it (cmake/release-link.cmake),
# and no compiled Boost: JSON and URL are compiled from their headers (cli/core/boost_src.cpp).
set(MW_ZIG ON)
set(MW_ICU_DATA_ITEM "${MW_ZIG_DEPS}/share/icu/uts46.nrm")

# Linux: a static position-independent executable (musl's own loader relocates it, so the
# kernel can still place it anywhere).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CMAKE_C_FLAGS_INIT "-fPIE")
  set(CMAKE_CXX_FLAGS_INIT "-fPIE")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pie")
  # Zig has no strip of its own: binutils' for the target (scripts/zig-deps.sh installs it).
  find_program(MW_STRIP NAMES ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu-strip REQUIRED)
  set(CMAKE_STRIP ${MW_STRIP} CACHE FILEPATH "The target's strip" FORCE)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    find_program(MW_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
    if(MW_QEMU)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${MW_QEMU})
    endif()
  endif()
endif()
# -O2 as in the other builds.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
