/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Media fixtures, made on first use by the ffmpeg command-line tool from its
// lavfi test sources (or written from a text) and cached in the build tree,
// scratch directories, and reading and writing whole files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Makes (once) a fixture named <name> with "ffmpeg -y -v error <arguments>
// OUT" and returns its path. Safe when several test processes, or several
// builds sharing the fixture directory, ask at once.
std::string fixture(const std::string& name, const std::string& arguments);

// Writes (once) fixtures/<name> holding text (subtitle cues, an attachment)
// and returns its path; published like the media fixtures.
std::string text_fixture(const std::string& name, const std::string& text);

// A fresh, empty scratch directory for one test, named after it.
std::string scratch_dir(const std::string& test_name);

// The H.264 video and AAC audio lavfi inputs shared by most fixtures: a
// 320x240 25 fps test pattern with a key frame every 2 s (B-frames on) and a
// 440 Hz stereo tone, seconds long.
std::string h264_aac_inputs(int seconds);
std::string h264_aac_codecs();

// 24 s H.264/AAC, key frame every 2 s (at 0, 2000, 4000 ... ms).
std::string h264_aac_mp4();
std::string h264_aac_mkv();
std::string h264_aac_ts();

// A copy (fixtures/<name>) of an MP4 or MOV whose first track is its video,
// that track's header given a display matrix that turns it 90 degrees
// clockwise, as phone cameras store portrait clips (ffprobe: rotation -90).
// FFmpeg 5.1's command line writes no matrix of its own.
std::string rotated_fixture(const std::string& name, const std::string& upright);

// 6 s HEVC Main 10 (10-bit 4:2:0) tagged hvc1, closed groups with an IDR
// picture every 2 s, and AAC, in MP4 (the exact-start table's HEVC input).
std::string hevc_main10_hvc1_mp4();

// The bytes of a file; "" when it cannot be read.
std::string file_text(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The size of a file in bytes; -1 when it does not exist.
int64_t size_on_disk(const std::string& path);
// Joins files byte by byte into out, as joined recordings are.
void concatenate(const std::vector<std::string>& parts, const std::string& out);

}  // namespace testing_support
