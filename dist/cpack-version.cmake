# Read by cpack: the package's version is the version string the build stamped into mw.
if(NOT EXISTS "${CPACK_MW_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_MW_VERSION_FILE} is missing: build mw before packaging it")
endif()
file(STRINGS "${CPACK_MW_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
