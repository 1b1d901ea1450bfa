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
#include <utility>
#include <vector>

#include "cut_options.h"
#include "cut_rules.h"
#include "exact_end.h"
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

// Re-encodes one stream's text subtitles into the output's own text format
// (SubRip or ASS into MP4's timed text).
struct SubtitleConverter {
  int input_index = -1;
  CodecContext decoder;
  CodecContext encoder;
};

// The opened input and output. Members are released in reverse order of
// declaration: the output (its I/O closed, then the context), the input,
// a FIFO, pipe, terminal or socket input's own reader, the stream map, and last the
// interrupt state that both contexts poll.
struct CutMedia {
  InterruptState interrupt;
  OutputFiles* output_files = nullptr;  // what the output creates; outlives the cut
  AvTable<int32_t> stream_map;          // output stream per input stream, or -1
  StreamSource input_stream;
  InputContext input;
  OutputContext output;
  std::vector<SubtitleConverter> converters;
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
  bool numbered_chapters = false;  // chapter ids count from 1 (a join's)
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

// What the copy keeps of one output stream, as FFmpeg's own muxing code
// keeps a record per stream. Times in the input stream's time base but for
// last_dts and last_end, which are the output's.
struct StreamCopy {
  int input = -1;                      // the input stream it copies
  int64_t first_pts = AV_NOPTS_VALUE;  // its first copied pts (of the range)
  int64_t shift = AV_NOPTS_VALUE;      // the clock in its time base, once known
  int64_t last_dts = AV_NOPTS_VALUE;   // its last written dts
  int64_t last_end = AV_NOPTS_VALUE;   // where its latest packet ends (pts + duration)
  int64_t untimed_next = 0;            // the time given to its next untimed packet
};

// Every stream is shifted by one clock: the first pts of the stream that
// sets it (see sets_clock), rescaled into each stream's time base.
struct StreamTiming {
  std::vector<StreamCopy> streams;  // per output stream
  int clock_stream = -1;            // the input stream that set the clock, -1 until then
};

// One range of a cut on the input's clock, and what its copy did. A plain
// cut is a join of one range.
struct CutRange {
  int64_t start_ms = 0;
  int64_t end_ms = -1;               // as settled against the input; reported
  int64_t end_bound_ms = 0;          // where the copy stops; 0 or less: at the input's end
  const TimeRange* asked = nullptr;  // the host's range of a join, nullptr for a plain cut
  int64_t actual_start_ms = -1;      // its first picture (or packet) on the input's clock
  int64_t output_start_ms = 0;       // where it begins on the output's time line
  int64_t output_end_ms = 0;
};

// A join copies its ranges one after the other into one output: each range
// after the first continues the output's time line where the last ended.
struct Join {
  std::vector<CutRange> ranges;
  size_t current = 0;
  bool continues() const { return current > 0; }
  bool is_join() const { return ranges.size() > 1; }
};

// The video packets read after the first picture shown at or past the end,
// held until decode order passes the end; then those that are needed are
// written (see shows_before_end).
struct EndTail {
  std::vector<Packet> video;
  bool open = false;              // a picture at or past the end was read
  bool past_end_written = false;  // some picture at or past the end was needed
  // Where the pictures written end, in the video's time base, not shifted:
  // the pts plus the duration of the latest; of those before the end, and
  // of all.
  int64_t before_end = AV_NOPTS_VALUE;
  int64_t written_end = AV_NOPTS_VALUE;
};

// Everything one cut holds. Released in reverse order of declaration: the
// held packets, the packet, the start point, the timing tables, then the
// media (output, input, stream map), the exact end's and start's coders.
struct Cut {
  ExactStart exact;
  ExactEnd exact_end;
  CutMedia media;
  StreamTiming timing;
  StartPoint start;
  Packet packet;
  std::vector<Packet> held;  // read before the clock was known
  int64_t held_bytes = 0;    // their payload
  EndTail tail;
  Join join;
  DecodeTimeGuess decode_times;  // of a join's pictures that come without one
  // Cues showing at the start that the seek passed (Matroska seeks to the
  // key frame's cluster): read before the seek and copied first, each
  // skipped when the copy reads it again. Per cue: its stream and pts.
  std::vector<std::pair<int, int64_t>> start_cues;
  int64_t end_bound_ms = 0;             // 0 or less: copy to the end of the input
  int64_t copied_end_ms = -1;           // where the copied packets end, on the input's scale
  bool first_keyframe_written = false;  // of the moving pictures
  bool dry_run = false;                 // find the start and end, write nothing
  bool planning_end = false;            // a dry run reads where the copy would end
  // The input was read before the start's seek (an exact end's planning):
  // it no longer stands where it was opened.
  bool read_before_start = false;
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
// ends at cut_end_ms on the input's scale (0 or less: at the input's end)
// and, on the output, begins at floor (in offset_base; 0 but for the later
// ranges of a join).
Result copy_chapters(CutMedia& media, int64_t offset, int64_t floor, AVRational offset_base,
                     int64_t cut_end_ms);
// Adds a chapter from start_ms to end_ms of the output with a title ("" for
// none): a join's chapter per range.
Result add_chapter(CutMedia& media, int64_t start_ms, int64_t end_ms, const std::string& title);
// Writes the trailer and closes the output file, checking both.
Result finish_output(CutMedia& media);
// Lets a muxer that writes files of its own release what it holds after a
// cancel or a failure; the files are removed afterwards.
void abandon_output(CutMedia& media);

// subtitle_convert.cpp
// Whether the stream holds text subtitles that the output's own subtitle
// codec can take after a conversion.
bool can_convert_subtitles(const AVOutputFormat* format, const AVCodecParameters* codec);
// Sets up the conversion of in into out: out's codec parameters are the
// encoder's.
Result add_subtitle_converter(CutMedia& media, const AVStream* in, AVStream* out);
// The stream's converter, or nullptr.
SubtitleConverter* converter_of(CutMedia& media, int input_index);
// Replaces the packet's cue with its conversion; *kept false when the cue
// holds nothing to show.
Result convert_subtitle(SubtitleConverter& converter, const AVStream* in, AVPacket* packet,
                        bool* kept);

// cut_start.cpp: seeks to the start and settles where the copy begins;
// uses cut.packet as scratch.
Result find_start(const Session& session, Cut& cut);
// Whether a cut from start_ms copies from the input's start: the start lies
// at or before the input's first picture (audio may begin before it).
bool starts_at_input_start(const CutMedia& media, int64_t start_ms);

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
// Once the video passed the leading pictures of the CRA picture the copy
// takes over at, the head is finished and that picture written.
Result join_after_leading_pictures(Session& session, Cut& cut, const AVPacket* packet,
                                   const PacketWriter& write);
// Encodes what the head still holds, when the cut ended before the copy
// took over.
Result finish_head(Session& session, Cut& cut, const PacketWriter& write);

// exact_end.cpp
// Before the start's seek: reads from a little before the end whether the
// copy would write a picture past the end, and where it would hand over.
Result plan_exact_end(Session& session, Cut& cut);
// After the start is settled, before the output is opened: whether the end
// is encoded, and its coders (fails when it is needed and cannot be made).
Result settle_exact_end(Session& session, Cut& cut);
// Whether an encoded head must not hand over at this clean entry point: it
// encodes the end itself.
bool head_ends_the_cut(const Cut& cut, const AVPacket* packet);
// Whether the end's pictures are encoded (not in a dry run).
bool ends_encoded(const Cut& cut);
// Whether a video packet comes after the handover: decoded for the end,
// never copied.
bool past_handover(const Cut& cut, const AVPacket* packet);
Result feed_end_after_handover(Session& session, Cut& cut, const AVPacket* packet,
                               const PacketWriter& write);
// A video packet before the handover, or the handover's key frame: copied
// (or passed to the head) before it, decoded for the end from the key frame
// decoding begins at.
Result take_end_video(Session& session, Cut& cut, AVPacket* packet, const PacketWriter& write);
// Encodes what the end's coders still hold.
Result finish_end(Session& session, Cut& cut, const PacketWriter& write);

}  // namespace worker
