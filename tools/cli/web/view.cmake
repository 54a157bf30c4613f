# The live view of `taliqor live --view`, built when cpp-httplib is found
# (Debian: libcpp-httplib-dev).  Included from tools/cli/CMakeLists.txt.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
set(TALIQOR_WITH_VIEW ${HTTPLIB_FOUND} CACHE INTERNAL "taliqor live is built with --view")
if(NOT HTTPLIB_FOUND)
  message(STATUS "cpp-httplib not found (Debian: libcpp-httplib-dev): taliqor live is built without --view")
  return()
endif()
message(STATUS "cpp-httplib ${HTTPLIB_VERSION} found: taliqor live is built with --view")
find_package(Threads REQUIRED)
target_sources(taliqor_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../view.cpp)
target_compile_definitions(taliqor_cli PRIVATE TALIQOR_WITH_VIEW)
target_link_libraries(taliqor_cli PRIVATE PkgConfig::HTTPLIB Threads::Threads)

# The page, and uPlot from node_modules (scripts/deps.sh runs npm ci), go to
# web/ beside the command in the build tree and to share/taliqor/web once installed.
set(TALIQOR_WEB_FILES ${CMAKE_CURRENT_LIST_DIR}/index.html ${CMAKE_CURRENT_LIST_DIR}/view.js
  ${CMAKE_CURRENT_LIST_DIR}/style.css ${CMAKE_CURRENT_LIST_DIR}/headmap.js ${CMAKE_CURRENT_LIST_DIR}/training.js)
set(uplot_dist ${PROJECT_SOURCE_DIR}/node_modules/uplot/dist)
if(EXISTS ${uplot_dist}/uPlot.iife.min.js)
  list(APPEND TALIQOR_WEB_FILES ${uplot_dist}/uPlot.iife.min.js ${uplot_dist}/uPlot.min.css)
else()
  message(WARNING "uPlot not found in ${uplot_dist}: the live view shows no time courses "
    "(run 'npm ci' in ${PROJECT_SOURCE_DIR}, or scripts/deps.sh)")
endif()
add_custom_target(taliqor_web
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TALIQOR_OUTPUT_DIR}/web
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TALIQOR_WEB_FILES} ${TALIQOR_OUTPUT_DIR}/web/
  COMMENT "Copying the live view's page beside the command")
add_dependencies(taliqor_cli taliqor_web)
install(FILES ${TALIQOR_WEB_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/taliqor/web)
