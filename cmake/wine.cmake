# Included by the MinGW-w64 toolchain files: finds a Wine loader that runs
# this architecture's programs and makes it, through tests/windows/wine.sh,
# the cross build's CMAKE_CROSSCOMPILING_EMULATOR, so that ctest runs the
# Windows test programs under Wine.  Without such a loader the emulator stays
# unset and the checks that need one are not registered (said at configure).
#   taliqor_find_wine(<cache variable> <candidate loader>...)
# A candidate is a path or a program name looked up in PATH; the first that
# answers --version is taken.
function(taliqor_find_wine var)
  if(DEFINED CACHE{${var}})
    return()
  endif()
  set(found "")
  foreach(candidate IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${candidate}")
      find_program(_taliqor_wine_path NAMES ${candidate} NO_CACHE)
      set(candidate "${_taliqor_wine_path}")
    endif()
    if(candidate AND EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" --version RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
      if(rc EQUAL 0)
        set(found "${candidate}")
        break()
      endif()
    endif()
  endforeach()
  set(${var} "${found}" CACHE FILEPATH "Wine loader that runs this cross build's programs (empty: none here)")
endfunction()

function(taliqor_wine_emulator var)
  if(${var})
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/windows/wine.sh;${${var}}"
        CACHE STRING "Runs this build's programs (ctest): Wine through the suite's wrapper")
  endif()
endfunction()
