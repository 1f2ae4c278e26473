# Read by cpack: the package's version is the version string the build stamped into mw.
if(NOT EXISTS "${CPACK_MW_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_MW_VERSION_FILE} is missing: build mw before packaging it")
endif()
file(STRINGS "${CPACK_MW_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
# dpkg-shlibdeps, which cpack runs, works out the dependencies of a cross-built package from the
# libraries of its architecture, installed through multiarch, when told which that is.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
