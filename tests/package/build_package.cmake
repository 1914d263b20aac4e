# Builds the Debian package from the build tree BINARY_DIR with cpack and
# unpacks it with dpkg-deb under OUT: OUT/davoruv.deb, OUT/root (the files),
# OUT/control (the control files) and OUT/contents.txt (the archive listing
# with owners). Run by ctest as the set-up of package_test.
foreach(var BINARY_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_package.cmake: -D${var}=... is required")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/cpack")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_CPACK_COMMAND} -G DEB --config "${BINARY_DIR}/CPackConfig.cmake" -B "${OUT}/cpack")
file(GLOB debs "${OUT}/cpack/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${OUT}/cpack, found: ${debs}")
endif()
file(RENAME "${debs}" "${OUT}/davoruv.deb")
file(REMOVE_RECURSE "${OUT}/cpack")

run(dpkg-deb -x "${OUT}/davoruv.deb" "${OUT}/root")
run(dpkg-deb -e "${OUT}/davoruv.deb" "${OUT}/control")
execute_process(COMMAND dpkg-deb -c "${OUT}/davoruv.deb" OUTPUT_FILE "${OUT}/contents.txt"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed (${rc})")
endif()
