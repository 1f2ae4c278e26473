# Writes, at build time, the compressed files of the Debian package (cmake -P):
#   -DIN=<file> -DOUT=<file>.gz                     compresses one file (the manual page)
#   -DVERSION_FILE=<version.txt> -DREVISION=<n> -DMAINTAINER=<name and address> -DSRC=<tree>
#   -DOUT=<dir>/changelog.Debian.gz                 Debian's changelog: one entry, the version
#                                                   being built, dated as its git revision
# gzip -9n: best compression, without the name and time of the file, so the same text gives the
# same bytes (as Debian's policy asks).
if(VERSION_FILE)
  file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 1)
  execute_process(COMMAND git log -1 --format=%aD WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR date STREQUAL "")
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(IN ${OUT}.txt)
  file(WRITE ${IN} "mw (${version}-${REVISION}) unstable; urgency=medium

  * mw ${version}, packaged from the project's own build.

 -- ${MAINTAINER}  ${date}
")
endif()
execute_process(COMMAND gzip -9n INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${IN} failed")
endif()
