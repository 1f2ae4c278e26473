# Debian's build flags, for the Debian package's build (the presets deb and arm64-deb): what
# dpkg-buildflags gives (hardening, optimisation; the flags of DEB_HOST_ARCH's architecture
# when that is set), as the preprocessor and compiler flags of C++ and the flags of linking
# executables. Included from the top CMakeLists.txt before project(), so that they are the
# cache's values from the first configure on; a value given on the command line (-D) stays.
if(DEFINED CACHE{CMAKE_CXX_FLAGS} AND DEFINED CACHE{CMAKE_EXE_LINKER_FLAGS})
  return()
endif()
foreach(name CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND dpkg-buildflags --get ${name} OUTPUT_VARIABLE mw_dpkg_${name}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_CXX_FLAGS "${mw_dpkg_CPPFLAGS} ${mw_dpkg_CXXFLAGS}" CACHE STRING
    "Flags used by the CXX compiler during all build types.")
set(CMAKE_EXE_LINKER_FLAGS "${mw_dpkg_LDFLAGS}" CACHE STRING
    "Flags used by the linker during all build types.")
