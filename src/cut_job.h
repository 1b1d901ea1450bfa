/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The records one cut is made of and the phases that build them, shared by
// the worker's files: cut_media.cpp opens the input and the output,
// cut_start.cpp finds the start point, cut_worker.cpp runs the phases and
// copies the packets. The decisions about each packet are the plain-number
// rules of cut_rules.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cut_options.h"
#include "exact_start.h"
#include "ffmpeg_holders.h"
#include "io_guard.h"
#include "session.h"

namespace worker {

enum class Outcome {
  kGoOn,        // the phase is done, the cut goes on
  kEndReached,  // the copy reached the end of the cut
  kCancelled,
  kFailed,
};

// What every phase answers; a failure carries its text and, where there is
// one, the system's or FFmpeg's error code or a reason of its own.
struct Result {
  Outcome outcome = Outcome::kGoOn;
  const char* failure = nullptr;
  int error_code = 0;  // an AVERROR, 0 when none
  std::string reason;

  bool goes_on() const { return outcome == Outcome::kGoOn; }
};

inline Result go_on() {
  return {};
}
inline Result end_reached() {
  return {Outcome::kEndReached, nullptr, 0, {}};
}
inline Result cancelled() {
  return {Outcome::kCancelled, nullptr, 0, {}};
}
inline Result failed(const char* text, int error_code = 0) {
  return {Outcome::kFailed, text, error_code < 0 ? error_code : 0, {}};
}
inline Result failed_because(const char* text, std::string reason) {
  return {Outcome::kFailed, text, 0, std::move(reason)};
}

// The opened input and output. Members are released in reverse order of
// declaration: the output (its I/O closed, then the context), the input,
// a FIFO or pipe input's own descriptor, the stream map, and last the
// interrupt state that both contexts poll.
struct CutMedia {
  InterruptState interrupt;
  OutputFiles* output_files = nullptr;  // what the output creates; outlives the cut
  AvTable<int32_t> stream_map;          // output stream per input stream, or -1
  OwnedFd input_stream;
  InputContext input;
  OutputContext output;
  const AVOutputFormat* output_format = nullptr;
  std::vector<int> output_order;  // the input stream of each output stream
  std::vector<int> left_out;      // streams "all" would take but the output cannot hold
  unsigned mapped_streams = 0;    // input streams when the output was set up
  int video_stream = -1;          // first moving-picture input stream, or -1
  // When not empty, the video output stream's configuration instead of the
  // input's (an encoded head's parameter sets beside the source's).
  std::vector<uint8_t> video_extradata;
  uint32_t video_codec_tag = 0;  // when not 0, the video output stream's tag
  bool output_opened = false;    // the output file was opened for writing
  bool header_written = false;
};

// A video key frame at or before the start, found by scanning back.
struct KeyframeStart {
  int64_t pts = AV_NOPTS_VALUE;  // in the video stream's time base
  int64_t dts = AV_NOPTS_VALUE;
  int size = 0;
  int64_t pos = -1;     // byte position, -1 when unknown
  int64_t seek_us = 0;  // timestamp seek from which it was read
};

// Where the copy starts: the packets read ahead after the seek, and the key
// frame the copy restarted at when the seek did not land on one.
struct StartPoint {
  std::vector<Packet> lookahead;
  size_t lookahead_next = 0;
  std::optional<KeyframeStart> restart;
  bool restart_written = false;  // the restart key frame has been copied
};

// Per-stream timing, each entry in its stream's own time base. Every stream
// is shifted by one clock: the first pts of the stream that sets it (see
// sets_clock), rescaled into each stream's time base.
struct StreamTiming {
  AvTable<int64_t> first_pts;  // per input stream: its first copied pts
  AvTable<int64_t> shift;      // per input stream: the clock, once known
  AvTable<int64_t> last_dts;   // per output stream: its last written dts
  int clock_stream = -1;       // the input stream that set the clock, -1 until then
};

// Everything one cut holds. Released in reverse order of declaration: the
// held packets, the packet, the start point, the timing tables, then the
// media (output, input, stream map), the exact start's coders.
struct Cut {
  ExactStart exact;
  CutMedia media;
  StreamTiming timing;
  StartPoint start;
  Packet packet;
  std::vector<Packet> held;  // read before the clock was known
  int64_t held_bytes = 0;    // their payload
  int64_t end_bound_ms = 0;  // 0 or less: copy to the end of the input
  bool dry_run = false;      // find the start and end, write nothing
};

inline bool is_attached_picture(const AVStream* stream) {
  return stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
}

inline bool is_moving_video(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_attached_picture(stream);
}

inline bool is_subtitle(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
}

inline const CutOptions& options_of(const Session& session) {
  static const CutOptions kDefaults;
  return session.options != nullptr ? *session.options : kDefaults;
}

inline bool cancel_requested(const Session& session) {
  return session.cancel.load(std::memory_order_relaxed);
}

// cut_media.cpp
Result open_input(const Session& session, CutMedia& media);
// Where the file starts as players show it, in milliseconds on the input's
// clock: the input's start time, 0 when it has none.
int64_t file_start_ms(const AVFormatContext* input);
// Chooses the output's streams as the options say and finds the video stream
// the start and end follow, without creating the output (a dry run).
Result plan_output(const Session& session, CutMedia& media);
// Creates the output with one stream per copied input stream, opens its
// file and writes the header.
Result open_output(const Session& session, CutMedia& media);
// Gives the output the input's chapters that overlap the cut, shifted by
// the cut's offset (offset in offset_base) and clipped to the cut, which
// ends at cut_end_ms on the input's scale (0 or less: at the input's end).
Result copy_chapters(CutMedia& media, int64_t offset, AVRational offset_base, int64_t cut_end_ms);
// Writes the trailer and closes the output file, checking both.
Result finish_output(CutMedia& media);
// Lets a muxer that writes files of its own release what it holds after a
// cancel or a failure; the files are removed afterwards.
void abandon_output(CutMedia& media);

// cut_start.cpp: seeks to the start and settles where the copy begins;
// uses cut.packet as scratch.
Result find_start(const Session& session, Cut& cut);

// exact_start.cpp
bool starts_exactly(const CutOptions& options);
// After find_start: finds the first picture at or after the start, reading
// ahead into cut.start, and settles how the start is made; opens the head's
// coders when it is encoded.
Result plan_exact_start(Session& session, Cut& cut);
// Opens the output whose streams a plan chose.
Result open_planned_output(const Session& session, CutMedia& media);
// Writes one packet of the input's scale as the copy writes it.
using PacketWriter = std::function<Result(AVPacket*)>;
// Whether the stream's packets pass through the encoded head.
bool passes_head(const Cut& cut, int input_index);
// Whether a video packet shown past the cut's end still goes to the head's
// decoder: it decodes before the end, so pictures shown before the end may
// need it.
bool head_decodes_past_end(const Cut& cut, const AVPacket* packet);
// A video packet of an encoded start: decoded and encoded until the first
// clean entry point, copied from there on.
Result feed_head(Session& session, Cut& cut, AVPacket* packet, const PacketWriter& write);
// Encodes what the head still holds, when the cut ended before the copy
// took over.
Result finish_head(Session& session, Cut& cut, const PacketWriter& write);

}  // namespace worker
