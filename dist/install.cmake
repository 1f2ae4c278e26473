# Installing mw like any other command: `cmake --install` puts the program, its manual page and
# its bash and zsh completion under the prefix, and `cpack` makes a Debian package of the same
# files. Only mw itself is installed; the local service, the tests and the benchmarks are not.
include(GNUInstallDirs)

# The manual page names the default API base URL this build was configured with.
configure_file(${CMAKE_CURRENT_LIST_DIR}/mw.1.in ${CMAKE_BINARY_DIR}/mw.1 @ONLY)

install(TARGETS mw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/mw.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on first use from every <dir>/bash-completion in
# XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/mw.bash RENAME mw
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# zsh: Debian's zsh reads /usr/share/zsh/vendor-completions for what packages install, and
# <prefix>/share/zsh/site-functions elsewhere (as zsh built from source and Homebrew's do). The
# prefix is known only when installing (cpack installs under /usr), so the choice is made then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(mw_zsh_dir share/zsh/vendor-completions)
  else()
    set(mw_zsh_dir share/zsh/site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${mw_zsh_dir}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_LIST_DIR}/_mw\")
")

# The Debian package: mw_<version>_<arch>.deb, its library dependencies worked out by
# dpkg-shlibdeps from the installed binary. Its version is read when cpack runs, from the file
# that the build stamped into mw, so `mw version` and the package always agree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mw)
set(CPACK_PACKAGE_VENDOR Marrowick)
set(CPACK_PACKAGE_CONTACT "Marrowick <support@marrowick.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Marrowick remote-access service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Signs in to Marrowick with an API token, lists the organisation's devices, and reaches
any TCP port on a device, or behind it, through the service's WebSocket relay: mw ssh,
mw proxy (an ssh ProxyCommand), mw forward (local port forwarding) and mw ssh-config.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Packed relative relocations need the loader of glibc 2.36 or later (GLIBC_ABI_DT_RELR), a
# version dpkg-shlibdeps does not map to one of the package's: without this the package would
# install where mw cannot start.
if(MW_HAS_LLD_ORDERING OR MW_HAS_PACKED_RELOCS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# mw ssh and the ssh-config block run ssh; proxy and forward work without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS openssh-client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_MW_VERSION_FILE ${MW_VERSION_FILE})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-version.cmake)
include(CPack)
