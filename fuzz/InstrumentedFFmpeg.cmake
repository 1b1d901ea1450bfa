# SPDX-License-Identifier: LGPL-2.1-or-later
# The fuzz build's FFmpeg: the bundled build's static libraries compiled with
# the fuzzing or coverage flags (fuzz/instrumented_ffmpeg.sh), installed in
# VIDEOCUT_FFMPEG_PREFIX. The fuzz targets link it together with the
# library's objects, so coverage and the sanitizers reach into FFmpeg.
#
# Gives the target videocut::ffmpeg, as the system and bundled builds do.

set(VIDEOCUT_FFMPEG_PREFIX "" CACHE PATH
  "Install prefix of fuzz/instrumented_ffmpeg.sh (build/fuzz-ffmpeg/prefix)")
set(instrumented_archives
  ${VIDEOCUT_FFMPEG_PREFIX}/lib/libavformat.a
  ${VIDEOCUT_FFMPEG_PREFIX}/lib/libavcodec.a
  ${VIDEOCUT_FFMPEG_PREFIX}/lib/libavutil.a)
foreach(archive ${instrumented_archives})
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "No ${archive}: build it with fuzz/instrumented_ffmpeg.sh and give its "
      "prefix as -DVIDEOCUT_FFMPEG_PREFIX=...")
  endif()
endforeach()
find_package(ZLIB REQUIRED)

add_library(videocut::ffmpeg INTERFACE IMPORTED)
target_include_directories(videocut::ffmpeg SYSTEM BEFORE INTERFACE ${VIDEOCUT_FFMPEG_PREFIX}/include)
target_link_libraries(videocut::ffmpeg INTERFACE
  ${instrumented_archives} ZLIB::ZLIB m Threads::Threads)
set(VIDEOCUT_FFMPEG_DESCRIPTION "instrumented, static from ${VIDEOCUT_FFMPEG_PREFIX}")
