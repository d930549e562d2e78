# cmake -DSOURCE_DIR= -DDEST_DIR= -DPATCH_FILE= -DPATCH_PROGRAM= -P patch_sources.cmake
# Replaces DEST_DIR/src by a copy of SOURCE_DIR/src with PATCH_FILE applied. The cache that
# holds SOURCE_DIR is never written.
file(REMOVE_RECURSE "${DEST_DIR}")
file(MAKE_DIRECTORY "${DEST_DIR}")
file(COPY "${SOURCE_DIR}/src" DESTINATION "${DEST_DIR}")
execute_process(
  COMMAND "${PATCH_PROGRAM}" -p1 --forward --batch --quiet --input "${PATCH_FILE}"
  WORKING_DIRECTORY "${DEST_DIR}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${DEST_DIR}")
  message(FATAL_ERROR "applying ${PATCH_FILE} to the lwIP sources failed:\n${out}")
endif()
file(TOUCH "${DEST_DIR}/patched.stamp")
