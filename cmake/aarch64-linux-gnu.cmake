# Cross-builds mw for Linux on 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu),
# against the arm64 packages of OpenSSL, ICU, Boost and GoogleTest installed beside the
# machine's own through multiarch (dpkg --add-architecture arm64; scripts/arm64-deps.sh):
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run the arm64 programs under qemu-user, where it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the target's libraries are in /usr/lib/aarch64-linux-gnu, its CMake packages in
# /usr/lib/aarch64-linux-gnu/cmake, its headers in /usr/include and /usr/include/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and packages from the target's root, which multiarch makes the machine's
# own /, and the cross toolchain's folder; programs (ICU's tools, lld, python3) are the
# machine's. The machine's own multiarch folders are under / too, so they are named to be
# skipped: nothing of the build machine's architecture can be picked by mistake, not even
# through a hint (scripts/arm64.sh checks the configured tree for any such path).
set(CMAKE_FIND_ROOT_PATH / /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL CMAKE_SYSTEM_PROCESSOR)
  set(mw_host_multiarch ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
  set(CMAKE_IGNORE_PATH /usr/lib/${mw_host_multiarch} /lib/${mw_host_multiarch}
                        /usr/include/${mw_host_multiarch})
endif()
# pkg-config (FindOpenSSL asks it for hints) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest runs the unit tests through qemu; the end-to-end tests run mw through it too
# (cli/tests/CMakeLists.txt). -L /: the arm64 loader and libraries are where multiarch put them.
find_program(MW_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(MW_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MW_QEMU} -L /)
endif()
