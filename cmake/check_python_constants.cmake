# Fails when the committed python/taliqor/_constants.py is not what the
# headers give now.
#   cmake -DGENERATOR=EXE -DCOMMITTED=FILE -DWORK=DIR -P check_python_constants.cmake
execute_process(COMMAND ${GENERATOR} ${WORK}/_constants.py RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/_constants.py ${COMMITTED} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "${COMMITTED} does not match the headers; regenerate it with "
                      "cmake --build BUILD --target python_constants")
endif()
