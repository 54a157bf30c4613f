# The Python package: its constants module, generated from the headers, and
# its installation beside the library.

# python/taliqor/_constants.py is committed, so that the package runs from
# the checkout and installs with pip alone; this program writes it from the
# headers, and the test python.constants fails when the two disagree.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(taliqor_python_constants ${CMAKE_CURRENT_LIST_DIR}/python_constants.cpp)
  target_include_directories(taliqor_python_constants PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  add_custom_target(python_constants
    COMMAND taliqor_python_constants ${PROJECT_SOURCE_DIR}/python/taliqor/_constants.py
    COMMENT "Writing python/taliqor/_constants.py from the headers"
    VERBATIM)
endif()

# cmake --install puts the package where this Python looks for packages
# under the install prefix (Debian: PREFIX/lib/python3.X/dist-packages), and
# records the library folder in taliqor/_install.py so that the installed
# package finds the installed library.
find_package(Python3 COMPONENTS Interpreter)
set(python_default OFF)
if(Python3_FOUND AND NOT WIN32)  # the package loads libtaliqor.so
  set(python_default ON)
endif()
option(TALIQOR_INSTALL_PYTHON "Install the Python package with the library" ${python_default})
if(TALIQOR_INSTALL_PYTHON)
  if(NOT Python3_FOUND)
    message(FATAL_ERROR "TALIQOR_INSTALL_PYTHON is ON but no Python 3 was found (install python3, or set it OFF)")
  endif()
  set(TALIQOR_PYTHON_INSTALL_DIR "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages"
      CACHE STRING "Folder under the install prefix for the Python package")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/taliqor DESTINATION ${TALIQOR_PYTHON_INSTALL_DIR}
    PATTERN __pycache__ EXCLUDE PATTERN _install.py EXCLUDE)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALIQOR_PYTHON_INSTALL_DIR}/taliqor\")
    file(WRITE \"\${dir}/_install.py.partial\"
      \"# Written by cmake --install: the folder of the installed library.\\nLIBRARY_DIR = \\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\\\"\\n\")
    file(RENAME \"\${dir}/_install.py.partial\" \"\${dir}/_install.py\")
    message(STATUS \"Recorded the library folder in: \${dir}/_install.py\")")
endif()
