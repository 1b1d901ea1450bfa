/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Ending an MP4 or MOV track's edit list early, so that pictures written
// past the cut's end (references of pictures before it) are decoded but not
// shown. The muxer ends every edit list where the track's latest picture
// ends, and writes no other; the written list is shortened in place, which
// changes no size and no offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavformat/avio.h>
}

namespace edit_list {

// Where the duration of a track's last edit lies in a moov box's payload,
// with what is needed to compute a new one.
struct EditEnd {
  size_t duration_at = 0;  // offset of the duration field in the payload
  int duration_bytes = 4;  // 4 or 8
  uint64_t duration = 0;   // as written, on the movie's time scale
  uint32_t movie_timescale = 0;
};

// Finds the last edit of the track whose id is track_id in a moov payload;
// no value when the payload has no such track or edit list, or is
// malformed.
std::optional<EditEnd> find_edit_end(const uint8_t* moov, size_t size, uint32_t track_id);

// The edit's new duration on the movie's scale for a track that shows
// length_ticks from its first picture on (on the track's own scale,
// 1/track_timescale): rounded down, so that no picture at or past that end
// is shown. Never longer than the edit was.
uint64_t shortened_duration(const EditEnd& edit, int64_t length_ticks, int64_t track_timescale);

// Shortens the last edit of track track_id in the file at url so that the
// track shows length_ticks from its first picture; false when the file
// cannot be read or written or holds no such edit list (it is left as it
// was).
bool end_track_at(const char* url, const AVIOInterruptCB* interrupt, uint32_t track_id,
                  int64_t length_ticks, int64_t track_timescale);

}  // namespace edit_list
