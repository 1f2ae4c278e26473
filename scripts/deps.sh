#!/usr/bin/env bash
# Installs what mw needs to build and test, from Debian's packages, when anything is missing.
# Idempotent and quick when everything is there. Needs root (or sudo) only when installing.
. "$(dirname "$0")/lib.sh"

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev libicu-dev
  libgtest-dev icu-devtools
  # the linker that lays out mw's everyday code together (CMakeLists.txt)
  lld-16
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
  # tests, demo and benchmarks: real peers
  python3 python3-pytest python3-idna openssh-server openssh-client tinyproxy curl socat rsync openssl
  # benchmarks: GNU time, the peak resident set of a whole run (bench/startup.py)
  time
  # the Debian package (dpkg-shlibdeps, Debian's build flags), its checks (lintian, clean
  # Debian 12 and 13 roots made by debootstrap), and checks of the manual page and the completions
  # (man finding the portable archive's page from the PATH)
  dpkg-dev file groff-base man-db bash-completion zsh lintian debootstrap
)
need_packages "${packages[@]}"
