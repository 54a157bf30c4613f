# Checks of the library's structure rather than its results.  Included from
# the top-level CMakeLists.txt, so that the wide sources' per-file options
# apply here as they do to the library.

# The folders include one another one way only (session -> measures ->
# demod, norms -> support).
add_test(NAME core.layering COMMAND sh ${PROJECT_SOURCE_DIR}/tests/core/layering.sh ${PROJECT_SOURCE_DIR}/src)
set_tests_properties(core.layering PROPERTIES LABELS core)

if(NOT TALIQOR_WIDE_BUILDS)
  return()
endif()

# The wide builds keep every function they compile in their own namespace
# (see src/support/dispatch.h).  An inline function of another namespace that
# they call is emitted, in an unoptimised build, as a weak symbol compiled with
# their instructions, and the linker may keep that copy for the baseline
# callers too: a processor without those instructions then stops on an
# illegal instruction.  The check reads the library's own objects and the same
# sources compiled once more at -O0, where nothing is inlined away.
set(TALIQOR_WIDE_SOURCES src/measures/scoreAvx2.cpp src/measures/scoreAvx512.cpp src/demod/demodAvx2.cpp
  src/demod/demodAvx512.cpp)
add_library(taliqor_wide_unoptimised OBJECT ${TALIQOR_WIDE_SOURCES})
target_include_directories(taliqor_wide_unoptimised PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(taliqor_wide_unoptimised PRIVATE TALIQOR_BUILDING TALIQOR_DISPATCH)
target_compile_options(taliqor_wide_unoptimised PRIVATE -O0 -ffp-contract=off -Wno-psabi)

# Each object with the namespace its build owns, in the order of the sources.
set(wide_namespaces avx2 avx512 avx2 avx512)
set(wide_objects "")
foreach(target taliqor_core taliqor_wide_unoptimised)
  foreach(source ns IN ZIP_LISTS TALIQOR_WIDE_SOURCES wide_namespaces)
    list(APPEND wide_objects
      "${ns}=${CMAKE_BINARY_DIR}/CMakeFiles/${target}.dir/${source}${CMAKE_CXX_OUTPUT_EXTENSION}")
  endforeach()
endforeach()
add_test(NAME core.target_symbols
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/core/target_symbols.sh ${CMAKE_NM} ${wide_objects})
set_tests_properties(core.target_symbols PROPERTIES LABELS core)
