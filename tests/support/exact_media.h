// SPDX-License-Identifier: LGPL-2.1-or-later
// What the exact-cut tests share: their sources, made with the ffmpeg tool
// and cached, and the decoders that check what they write.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// 10 s H.264 High with B-frames (a pyramid of 3), a key frame every 2 s,
// BT.709 colours and AAC, in MP4.
std::string h264_high_mp4();
// The same in Matroska with open groups: every key frame but the first is
// an I picture that is not IDR.
std::string h264_open_gop_mkv();
// 6 s MPEG-2 with closed groups and MP2 in MPEG-TS, whose clock starts at
// 1.4 s.
std::string mpeg2_closed_ts();
// 6 s VP9 in WebM, a key frame every 2 s.
std::string vp9_webm();

// The ffmpeg tool's complaints decoding a file with -xerror; "" when clean.
std::string decode_errors(const std::string& path);
// Seconds of the first shown frame of a stream, as players start it (edit
// lists honoured): the earliest of its first seconds.
double first_frame_seconds(const std::string& path, const std::string& selector);

// OpenH264, a decoder that is not FFmpeg's, through GStreamer's openh264dec:
// whether it is there, and the pictures it decodes of a file's H.264 video
// read by the GStreamer demuxer named (-1 when the pipeline fails).
bool has_openh264();
int64_t openh264_pictures(const std::string& path, const char* demuxer);

}  // namespace testing_support
