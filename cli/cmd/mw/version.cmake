# Writes the version source file and a plain-text copy for the package: the release, "+" and the
# short git revision ("dev" outside a checkout), e.g. 0.1.0+c7abc62. The revision rides as build
# metadata after "+", which both semantic versions and Debian package versions accept.
# Each file is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "dev")
endif()
set(version "${RELEASE}+${rev}")

function(write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

write_if_changed(${OUT}
  "namespace mw { extern const char* const kVersion; const char* const kVersion = \"${version}\"; }\n")
write_if_changed(${OUT_TEXT} "${version}\n")
