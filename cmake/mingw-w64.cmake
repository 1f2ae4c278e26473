# Cross-builds mw.exe for 64-bit Windows with Debian's mingw-w64 compiler (posix threads), as
# one static executable: nothing to ship beside it. OpenSSL, ICU and a link to Boost's headers
# come from the prefix that scripts/windows-deps.sh makes, named by MW_WINDOWS_DEPS (a cache
# variable or the environment).
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DMW_WINDOWS_DEPS=$PWD/build/windows/deps/prefix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT MW_WINDOWS_DEPS)
  set(MW_WINDOWS_DEPS "$ENV{MW_WINDOWS_DEPS}")
endif()
if(NOT MW_WINDOWS_DEPS)
  message(FATAL_ERROR "MW_WINDOWS_DEPS must name the prefix made by scripts/windows-deps.sh")
endif()
# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MW_WINDOWS_DEPS)

# Libraries and headers only from the prefix and the toolchain's own folder, never the host's.
set(CMAKE_FIND_ROOT_PATH "${MW_WINDOWS_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(BOOST_ROOT "${MW_WINDOWS_DEPS}")
set(OPENSSL_ROOT_DIR "${MW_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ICU_ROOT "${MW_WINDOWS_DEPS}")

# Windows 10 APIs; the C++ runtime, winpthreads and everything else linked in.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# -O2 as in the Linux builds (GCC 12 warns falsely about string copies at -O3).
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
