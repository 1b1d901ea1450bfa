# SPDX-License-Identifier: LGPL-2.1-or-later
# Installing: the library with its SONAME links and header, the command-line
# host, a pkg-config file and a CMake package giving the imported target
# quillfen-videocut::quillfen-videocut.
include(CMakePackageConfigHelpers)

# The version macros of the public header come from project(VERSION), through
# a header the build writes and installs beside videocut.h.
configure_file(${PROJECT_SOURCE_DIR}/include/videocut_version.h.in
  ${PROJECT_BINARY_DIR}/include/videocut_version.h @ONLY)
target_include_directories(quillfen-videocut PUBLIC
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
install(FILES ${PROJECT_BINARY_DIR}/include/videocut_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(VIDEOCUT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillfen-videocut)

install(TARGETS quillfen-videocut EXPORT quillfen-videocutTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET videocut)
  # The installed tool finds the installed library wherever the tree lands.
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(videocut PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(TARGETS videocut RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(EXPORT quillfen-videocutTargets
  NAMESPACE quillfen-videocut::
  DESTINATION ${VIDEOCUT_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/quillfen-videocutConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillfen-videocutConfig.cmake
  INSTALL_DESTINATION ${VIDEOCUT_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quillfen-videocutConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quillfen-videocutConfig.cmake
  ${PROJECT_BINARY_DIR}/quillfen-videocutConfigVersion.cmake
  DESTINATION ${VIDEOCUT_CMAKE_DIR}
  COMPONENT development)

# The pkg-config file names the prefix that `cmake --install --prefix` really
# installs into, so it is finished at install time: the first pass fills in
# everything but the prefix, whose placeholder it keeps for the second.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VIDEOCUT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VIDEOCUT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VIDEOCUT_PC_PREFIX "@VIDEOCUT_PC_PREFIX@")
set(VIDEOCUT_PC_TEMPLATE ${PROJECT_BINARY_DIR}/quillfen-videocut.pc.prefixless)
set(VIDEOCUT_PC_FILE ${PROJECT_BINARY_DIR}/quillfen-videocut.pc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillfen-videocut.pc.in ${VIDEOCUT_PC_TEMPLATE} @ONLY)
install(CODE "
  set(VIDEOCUT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${VIDEOCUT_PC_TEMPLATE}\" \"${VIDEOCUT_PC_FILE}\" @ONLY)
  " COMPONENT development)
install(FILES ${VIDEOCUT_PC_FILE}
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# An outside program built against the installed tree, once through
# pkg-config and once through find_package.
if(VIDEOCUT_BUILD_TESTS)
  set(consumer_flags "")
  if(VIDEOCUT_SANITIZE)
    set(consumer_flags "-fsanitize=${VIDEOCUT_SANITIZE}")
  endif()
  add_test(NAME external_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/consumer/run.sh
      ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/consumer ${CMAKE_INSTALL_LIBDIR}
      ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} "${consumer_flags}" ${VIDEOCUT_FFMPEG})
  set_tests_properties(external_consumer PROPERTIES TIMEOUT 300)
endif()

# The Python package, into VIDEOCUT_PYTHON_DIR under the prefix, with a note
# of the library directory it was installed beside, which load() tries first.
# Debian's python3 looks in lib/python3.X/dist-packages under /usr/local; a
# package for /usr goes to lib/python3/dist-packages.
option(VIDEOCUT_INSTALL_PYTHON "Install the Python package with the library" ON)
if(VIDEOCUT_INSTALL_PYTHON)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    set(VIDEOCUT_PYTHON_DIR_DEFAULT
      "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages")
  else()
    set(VIDEOCUT_PYTHON_DIR_DEFAULT "lib/python3/dist-packages")
  endif()
  set(VIDEOCUT_PYTHON_DIR "${VIDEOCUT_PYTHON_DIR_DEFAULT}" CACHE STRING
    "Where the Python package goes, relative to the install prefix")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/quillfen_videocut
    DESTINATION ${VIDEOCUT_PYTHON_DIR} COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(library_dir_code "\"${CMAKE_INSTALL_LIBDIR}\"")
  else()
    set(library_dir_code "\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\"")
  endif()
  install(CODE "
    set(library_dir ${library_dir_code})
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VIDEOCUT_PYTHON_DIR}/quillfen_videocut/_install.py\"
      \"\\\"\\\"\\\"Written by cmake --install: where the library was installed.\\\"\\\"\\\"\\n\\nLIBRARY_DIR = \\\"\${library_dir}\\\"\\n\")
    " COMPONENT python)
endif()

# pip installs the package into a fresh virtual environment and cmake
# --install into a temporary prefix; both are used from outside the tree.
if(VIDEOCUT_BUILD_TESTS AND VIDEOCUT_INSTALL_PYTHON)
  add_test(NAME python_install
    COMMAND ${VIDEOCUT_PYTHON3} -m unittest -v test_install
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/tests)
  set_tests_properties(python_install PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "${VIDEOCUT_PYTHON_TEST_ENVIRONMENT};VIDEOCUT_BUILD_DIR=${PROJECT_BINARY_DIR};VIDEOCUT_PYTHON_DIR=${VIDEOCUT_PYTHON_DIR};VIDEOCUT_LIBDIR=${CMAKE_INSTALL_LIBDIR};VIDEOCUT_CMAKE=${CMAKE_COMMAND};VIDEOCUT_PROJECT_VERSION=${PROJECT_VERSION}")
endif()
