# SPDX-License-Identifier: LGPL-2.1-or-later
# The bundled FFmpeg: a private static build of the FFmpeg the system build
# uses (scripts/bundled_ffmpeg.sh), made once in the build tree and linked
# into the shared library with every one of its symbols hidden.
#
# Gives the target videocut::ffmpeg, which the library links as it would the
# system's FFmpeg.

set(VIDEOCUT_FFMPEG_SOURCE "" CACHE FILEPATH
  "FFmpeg source tarball for the bundled build (default: Debian's source package through apt-get source)")
cmake_host_system_information(RESULT host_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(VIDEOCUT_FFMPEG_JOBS ${host_cores} CACHE STRING "Parallel jobs of the bundled FFmpeg build")
set(VIDEOCUT_FFMPEG_DIR ${CMAKE_BINARY_DIR}/ffmpeg CACHE PATH
  "Where the bundled FFmpeg is built; kept, so later builds reuse it")

find_program(VIDEOCUT_NASM nasm)
if(NOT VIDEOCUT_NASM)
  message(FATAL_ERROR "The bundled FFmpeg needs nasm (apt-get install nasm, or bash scripts/setup.sh)")
endif()
if(NOT VIDEOCUT_FFMPEG_SOURCE)
  find_program(VIDEOCUT_DPKG_SOURCE dpkg-source)
  if(NOT VIDEOCUT_DPKG_SOURCE)
    message(FATAL_ERROR "Fetching FFmpeg's source needs dpkg-source (apt-get install dpkg-dev), "
      "or give a tarball with -DVIDEOCUT_FFMPEG_SOURCE=path")
  endif()
endif()
# Static zlib, hidden with the rest, so the library needs no zlib at run time.
find_library(VIDEOCUT_ZLIB_STATIC NAMES libz.a REQUIRED)

if(VIDEOCUT_FFMPEG_SOURCE)
  get_filename_component(VIDEOCUT_FFMPEG_SOURCE ${VIDEOCUT_FFMPEG_SOURCE} ABSOLUTE)
  get_filename_component(source_name ${VIDEOCUT_FFMPEG_SOURCE} NAME)
  set(VIDEOCUT_FFMPEG_DESCRIPTION "bundled from ${source_name}, static inside the library")
else()
  execute_process(COMMAND dpkg-query -W "-f=\${source:Version}" libavformat-dev
    OUTPUT_VARIABLE source_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^[0-9]+:" "" source_version "${source_version}")  # no epoch
  set(VIDEOCUT_FFMPEG_DESCRIPTION
    "bundled ${source_version} from Debian's source package, static inside the library")
endif()

set(bundled_prefix ${VIDEOCUT_FFMPEG_DIR}/prefix)
set(bundled_stamp ${bundled_prefix}/.videocut-ffmpeg-stamp)
set(bundled_archives
  ${bundled_prefix}/lib/libavformat.a
  ${bundled_prefix}/lib/libavcodec.a
  ${bundled_prefix}/lib/libavutil.a)
set(bundled_script ${PROJECT_SOURCE_DIR}/scripts/bundled_ffmpeg.sh)

# The script itself returns at once when its stamp matches its inputs.
add_custom_command(
  OUTPUT ${bundled_stamp}
  BYPRODUCTS ${bundled_archives}
  COMMAND bash ${bundled_script} ${VIDEOCUT_FFMPEG_DIR} ${bundled_prefix}
    ${CMAKE_C_COMPILER} ${VIDEOCUT_FFMPEG_JOBS} "${VIDEOCUT_FFMPEG_SOURCE}"
  DEPENDS ${bundled_script} ${VIDEOCUT_FFMPEG_SOURCE}
  COMMENT "Building the bundled FFmpeg (once; log in ${VIDEOCUT_FFMPEG_DIR}/build.log)"
  VERBATIM)
add_custom_target(videocut_bundled_ffmpeg DEPENDS ${bundled_stamp})

# Imported targets must name directories that exist when CMake generates.
file(MAKE_DIRECTORY ${bundled_prefix}/include)
add_library(videocut::ffmpeg INTERFACE IMPORTED GLOBAL)
target_include_directories(videocut::ffmpeg SYSTEM BEFORE INTERFACE ${bundled_prefix}/include)
target_link_libraries(videocut::ffmpeg INTERFACE
  ${bundled_archives} ${VIDEOCUT_ZLIB_STATIC} m Threads::Threads)
# Whatever comes from a static archive stays inside the shared library.
target_link_options(videocut::ffmpeg INTERFACE -Wl,--exclude-libs,ALL)
add_dependencies(videocut::ffmpeg videocut_bundled_ffmpeg)
