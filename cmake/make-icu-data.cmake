# Run by mw_icu_data (icu-data.cmake) as a build step: cmake -DFROM= -DWORK= -DMAJOR= -DAR=
# -DOBJCOPY= -DICUPKG= -DGENCCODE= -P make-icu-data.cmake. Writes WORK/icudata.c.
function(run)
  execute_process(COMMAND ${ARGV} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                  OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}")
  endif()
endfunction()

# ICU opens the package of its version in the little-endian ASCII form: icudt72l for 72.
set(package icudt${MAJOR}l)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/item ${WORK}/extracted)
if(FROM MATCHES "\\.nrm$")
  file(COPY_FILE ${FROM} ${WORK}/item/uts46.nrm)
else()
  # A static data library is one object whose read-only section is the whole package.
  run(${AR} x ${FROM})
  file(GLOB object ${WORK}/*.o)
  run(${OBJCOPY} -O binary -j .rodata ${object} ${WORK}/extracted/${package}.dat)
  run(${ICUPKG} -x uts46.nrm -d ${WORK}/item ${WORK}/extracted/${package}.dat)
endif()
file(WRITE ${WORK}/list.txt "uts46.nrm\n")
run(${ICUPKG} -tl -a ${WORK}/list.txt -s ${WORK}/item new ${WORK}/${package}.dat)
# genccode names the symbol after the file: icudt72_dat, the entry point ICU links against.
file(COPY_FILE ${WORK}/${package}.dat ${WORK}/icudt${MAJOR}.dat)
run(${GENCCODE} -q --skip-dll-export -d ${WORK} -f icudata ${WORK}/icudt${MAJOR}.dat)
