/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one place for what differs between the FFmpeg versions the library
// builds with: Debian bookworm's 5.1 and 7.x. Written against FFmpeg 7's
// API, with the older form behind a version check.
#pragma once

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
}

// From libavformat 60.15 (FFmpeg 6.1) on, a stream's side data (display
// matrix, HDR mastering display and light level, stereo 3D, spherical ...)
// lives in its codec parameters and comes along with
// avcodec_parameters_copy; the stream's own copy is only kept for old
// callers, and copying it too would give every entry twice.
#define VIDEOCUT_SIDE_DATA_IN_CODECPAR (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100))

// Gives out every side-data entry of in that the codec parameters did not
// bring along; false when memory runs out.
inline bool copy_stream_side_data(AVStream* out, const AVStream* in) {
#if VIDEOCUT_SIDE_DATA_IN_CODECPAR
  (void)out;
  (void)in;
  return true;
#else
  for (int i = 0; i < in->nb_side_data; ++i) {
    const AVPacketSideData& entry = in->side_data[i];
    uint8_t* data = av_stream_new_side_data(out, entry.type, entry.size);
    if (data == nullptr) return false;
    std::memcpy(data, entry.data, entry.size);
  }
  return true;
#endif
}

// A channel count the demuxer read as negative (a damaged header whose
// unsigned count does not fit an int) becomes an unknown one: the MOV
// muxer indexes its layout tables by the count and would read far outside
// them. FFmpeg 5.1 keeps the count twice, and its muxers take the old copy
// when the new one is unset.
inline void forget_negative_channel_count(AVCodecParameters* codec) {
  if (codec->ch_layout.nb_channels >= 0) return;
  av_channel_layout_uninit(&codec->ch_layout);
#if FF_API_OLD_CHANNEL_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  codec->channels = 0;
  codec->channel_layout = 0;
#pragma GCC diagnostic pop
#endif
}
