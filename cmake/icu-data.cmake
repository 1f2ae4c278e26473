# ICU's data, as far as mw uses it. Case folding, lower-casing, white space and NFC are
# compiled into ICU's common library; of the data library mw needs one item alone, the UTS #46
# mapping of host names (uts46.nrm). Linked in whole, that library would add 30 MB to mw, so
# mw_icudata holds a package of that one item, compiled in under the name that ICU opens.
#
# mw_icu_data(FROM): FROM is a static ICU data library to take the item from, or the item
# itself (a .nrm file). Needs ICU's tools icupkg and genccode on the build machine, of the same
# ICU version as the library that is linked.
function(mw_icu_data from)
  if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    message(FATAL_ERROR "mw_icu_data makes little-endian ICU data only")
  endif()
  find_program(MW_ICUPKG icupkg PATHS /usr/sbin REQUIRED)
  find_program(MW_GENCCODE genccode PATHS /usr/sbin REQUIRED)
  string(REGEX MATCH "^[0-9]+" major "${ICU_VERSION}")
  set(work ${CMAKE_BINARY_DIR}/icu-data)
  add_custom_command(
    OUTPUT ${work}/icudata.c
    COMMAND ${CMAKE_COMMAND} -DFROM=${from} -DWORK=${work} -DMAJOR=${major}
            -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DICUPKG=${MW_ICUPKG}
            -DGENCCODE=${MW_GENCCODE} -P ${CMAKE_SOURCE_DIR}/cmake/make-icu-data.cmake
    DEPENDS ${from} ${CMAKE_SOURCE_DIR}/cmake/make-icu-data.cmake
    COMMENT "ICU data: uts46.nrm alone"
    VERBATIM)
  add_library(mw_icudata STATIC ${work}/icudata.c)
  target_include_directories(mw_icudata PRIVATE ${ICU_INCLUDE_DIRS})
endfunction()
