# Runs inside CPack before the package is made, on the staged executable: strips it as Debian's
# dh_strip does (the symbols and the compiler's .comment and .note sections), then stamps it "deb".
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*/bin/kelvo-desktop" "${CPACK_TEMPORARY_DIRECTORY}/bin/kelvo-desktop")
if(NOT staged)
  message(FATAL_ERROR "no staged kelvo-desktop under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(exe ${staged})
  execute_process(COMMAND ${CPACK_KELVO_STRIP} --remove-section=.comment --remove-section=.note ${exe}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stripping ${exe} failed")
  endif()
  execute_process(COMMAND bash ${CPACK_KELVO_STAMP_TOOL} ${exe} deb RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stamping ${exe} failed")
  endif()
endforeach()
