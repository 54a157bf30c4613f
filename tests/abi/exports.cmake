# Fails unless the library's dynamic symbol table defines exactly the nine entry points.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(found)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected Taliqor_19Ch_ComputeOutput Taliqor_19Ch_Final Taliqor_19Ch_Initial
             Taliqor_2Ch_ComputeOutput Taliqor_2Ch_Final Taliqor_2Ch_Initial
             Taliqor_4Ch_ComputeOutput Taliqor_4Ch_Final Taliqor_4Ch_Initial)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the nine entry points are exported")
