# Installing mw like any other command: `cmake --install` puts the program, its manual page, its
# bash and zsh completion and its licence under the prefix, and `cpack` makes a Debian package of
# the same files from the build that links the system's shared libraries (scripts/build.sh deb).
# Only mw itself is installed; the local service, the tests and the benchmarks are not.
include(GNUInstallDirs)
set(mw_dist ${CMAKE_CURRENT_LIST_DIR})
set(MW_PACKAGE_CONTACT "Marrowick <support@marrowick.com>")
# The Debian revision: the package's version is mw's and this. It names the Debian release
# whose libraries the package is built against, read from the build machine's os-release (in a
# root of another release, the root's): 1~deb12u1 on Debian 12, 1~deb13u1 on Debian 13, so that
# one version's packages for both releases sit side by side in one release, each file named for
# its release (mw_<version>-1~deb13u1_amd64.deb), and sort in the releases' order: upgrading the
# system from Debian 12 to 13 replaces the one package with the other. Elsewhere, plainly 1.
cmake_host_system_information(RESULT mw_os_id QUERY DISTRIB_ID)
cmake_host_system_information(RESULT mw_os_release QUERY DISTRIB_VERSION_ID)
if(mw_os_id STREQUAL "debian" AND mw_os_release MATCHES "^[0-9]+$")
  set(MW_DEBIAN_REVISION 1~deb${mw_os_release}u1)
else()
  set(MW_DEBIAN_REVISION 1)
endif()

# The manual page names the default API base URL this build was configured with. It is
# installed compressed, as Debian's policy asks (man reads it so everywhere), and beside it
# Debian's changelog, whose one entry is the version the build stamps into mw.
configure_file(${mw_dist}/mw.1.in ${CMAKE_BINARY_DIR}/mw.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/mw.1.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/mw.1 -DOUT=${CMAKE_BINARY_DIR}/mw.1.gz
          -P ${mw_dist}/debian-docs.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/mw.1 ${mw_dist}/debian-docs.cmake
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DVERSION_FILE=${MW_VERSION_FILE} -DREVISION=${MW_DEBIAN_REVISION}
          -DMAINTAINER=${MW_PACKAGE_CONTACT} -DSRC=${CMAKE_SOURCE_DIR}
          -DOUT=${CMAKE_BINARY_DIR}/changelog.Debian.gz -P ${mw_dist}/debian-docs.cmake
  DEPENDS ${MW_VERSION_FILE} ${mw_dist}/debian-docs.cmake
  VERBATIM)
add_custom_target(mw_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/mw.1.gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_dependencies(mw_docs mw_version)

install(TARGETS mw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/mw.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on first use from every <dir>/bash-completion in
# XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
install(FILES ${mw_dist}/mw.bash RENAME mw
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# zsh: Debian's zsh reads /usr/share/zsh/vendor-completions for what packages install, and
# <prefix>/share/zsh/site-functions elsewhere (as zsh built from source and Homebrew's do). The
# licence: under /usr, the Debian package's layout by Debian's policy (a machine-readable
# copyright file that names the licence and points at the system's copy of its text, and
# Debian's changelog; no lintian overrides, which neither Debian 12's lintian nor 13's needs);
# elsewhere the licence's text itself. The prefix is known only when installing
# (cpack installs under /usr), so the choices are made then.
install(CODE "
  set(mw_doc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(mw_zsh_dir share/zsh/vendor-completions)
    file(INSTALL DESTINATION \"\${mw_doc}\" TYPE FILE
         FILES \"${mw_dist}/copyright\" \"${CMAKE_BINARY_DIR}/changelog.Debian.gz\")
  else()
    set(mw_zsh_dir share/zsh/site-functions)
    file(INSTALL DESTINATION \"\${mw_doc}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/LICENSE\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${mw_zsh_dir}\" TYPE FILE
       FILES \"${mw_dist}/_mw\")
")

# The Debian package: mw_<version>-<revision>_<arch>.deb, made from the build that links the
# system's shared OpenSSL, ICU and Boost, so that their security updates reach mw; a static build
# (the default) makes none. Its library dependencies are worked out by dpkg-shlibdeps from the
# installed binary, and its version is read when cpack runs, from the file that the build
# stamped into mw, so `mw version` and the package always agree.
if(MW_STATIC_LIBS)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mw)
set(CPACK_PACKAGE_VENDOR Marrowick)
set(CPACK_PACKAGE_CONTACT ${MW_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Marrowick remote-access service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Signs in to Marrowick with an API token, lists the organisation's devices,
and reaches any TCP port on a device, or behind it, through the service's
WebSocket relay: mw ssh, mw proxy (an ssh ProxyCommand), mw forward (local
port forwarding) and mw ssh-config.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MW_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# mw's every command speaks TLS to the service, whose certificate (by default the public
# service's) is checked against the system's trusted roots: without them mw can do nothing but
# where SSL_CERT_FILE names a CA. So the roots are a dependency, not a recommendation, which
# `apt-get install --no-install-recommends` (as in slim images and containers) would drop.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
# mw ssh and the ssh-config block run ssh; proxy and forward work without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS openssh-client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross-built package is of the target's Debian architecture (arm64 for aarch64-linux-gnu),
# not of the machine that makes it, which cpack would take.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_MW_VERSION_FILE ${MW_VERSION_FILE})
set(CPACK_PROJECT_CONFIG_FILE ${mw_dist}/cpack-version.cmake)
include(CPack)
