# Installing: the library with its SONAME links and header, the command-line
# host, a pkg-config file and a CMake package giving the imported target
# quillfen-videocut::quillfen-videocut.
include(CMakePackageConfigHelpers)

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
