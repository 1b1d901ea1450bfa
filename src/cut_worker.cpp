// SPDX-License-Identifier: LGPL-2.1-or-later
// cut_thread: one cut as phases over the records of cut_job.h: open the
// input, settle the end, open the output, find the start, copy the packets,
// finish the output. Every phase answers with a Result, and every exit
// releases the records as Cut declares them.

#include "cut_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "cut_job.h"
#include "cut_rules.h"
#include "edit_list.h"
#include "fault_injection.h"
#include "json_text.h"
#include "parameter_sets.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

namespace worker {
namespace {

// Packets held at most while the clock is not known, in number and in
// bytes (large frames of another stream before a late video); then the
// first held timed packet sets it.
constexpr size_t kHeldPacketLimit = 2048;
constexpr int64_t kHeldByteLimit = int64_t{32} << 20;
// How far before the end a dry run starts reading to plan the end.
constexpr int64_t kEndPlanLeadMs = 1000;

// The record of the output stream that copies an input stream; every
// input stream the copy sees is mapped.
StreamCopy& copy_of(Cut& cut, int input_index) {
  return cut.timing.streams[cut.media.stream_map[input_index]];
}
const StreamCopy& copy_of(const Cut& cut, int input_index) {
  return cut.timing.streams[cut.media.stream_map[input_index]];
}

// The ranges the cut copies on the input's clock, each end settled against
// the input: the start and end asked, or a join's ranges.
void settle_ranges(Session& session, Cut& cut) {
  const AVFormatContext* input = cut.media.input.get();
  const CutOptions& options = options_of(session);
  const int64_t offset = load(session.clock_offset_ms);
  std::vector<CutRange>& ranges = cut.join.ranges;
  if (options.ranges.empty()) {
    ranges.push_back({load(session.start_ms), load(session.end_ms)});
  }
  for (const TimeRange& asked : options.ranges) {
    CutRange range;
    range.start_ms = asked.start_ms + offset;
    range.end_ms = asked.end_ms < 0 ? -1 : asked.end_ms + offset;
    range.asked = &asked;
    ranges.push_back(range);
  }
  int64_t span_ms = 0;
  for (CutRange& range : ranges) {
    const SettledEnd end = settle_end(input->duration, input->start_time, range.end_ms);
    store(session.total_ms, end.total_ms);
    range.end_ms = end.reported_end_ms;
    range.end_bound_ms = end.end_bound_ms;
    if (range.end_ms > range.start_ms) span_ms += range.end_ms - range.start_ms;
  }
  if (cut.join.is_join()) store(session.span_ms, span_ms > 0 ? span_ms : 1);
  store(session.end_ms, ranges.back().end_ms);
}

Result allocate_copy_state(Cut& cut) {
  // One record per output stream, naming the input stream it copies.
  cut.timing.streams.assign(cut.media.output_order.size(), StreamCopy{});
  for (size_t i = 0; i < cut.media.output_order.size(); ++i) {
    cut.timing.streams[i].input = cut.media.output_order[i];
  }
  cut.packet.reset(av_packet_alloc());
  if (fault_injected(Step::alloc) || !cut.packet) {
    return failed(VIDEOCUT_ERROR_OOM);
  }
  return go_on();
}

// False at the end of the input, which a run of bytes that a parser
// gathered past its limit ends too (the run is not copied).
bool next_packet(Cut& cut) {
  StartPoint& start = cut.start;
  if (start.lookahead_next < start.lookahead.size()) {
    av_packet_move_ref(cut.packet.get(), start.lookahead[start.lookahead_next].get());
    start.lookahead[start.lookahead_next++].reset();
  } else if (av_read_frame(cut.media.input.get(), cut.packet.get()) < 0) {
    return false;
  }
  if (!is_gathered_run(cut.media.interrupt, cut.packet.get())) return true;
  av_packet_unref(cut.packet.get());
  return false;
}

// After a restart at a scanned key frame, the video starts with that key
// frame; other streams are placed by the clock like any cut's. True when
// the packet is dropped.
bool drop_before_restart(Cut& cut, AVPacket* packet) {
  if (packet->stream_index != cut.media.video_stream) return false;
  const KeyframeStart& keyframe = *cut.start.restart;
  switch (restart_video(packet->flags, packet->size, packet->pts, keyframe.size, keyframe.pts,
                        cut.start.restart_written)) {
    case RestartVideo::kDrop:
      return true;
    case RestartVideo::kTakeScannedStamps:
      packet->pts = keyframe.pts;
      packet->dts = keyframe.dts;
      break;
    case RestartVideo::kStart:
    case RestartVideo::kKeep:
      break;
  }
  cut.start.restart_written = true;
  return false;
}

bool clock_known(const Cut& cut) {
  return cut.timing.clock_stream >= 0;
}

// A picture's duration; from the frame rate when the packet has none.
int64_t picture_duration(const AVPacket* packet, const AVStream* stream) {
  if (packet != nullptr && packet->duration > 0) return packet->duration;
  const AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return av_rescale_q(1, av_inv_q(rate), stream->time_base);
}

// Where a later range of a join begins on the output, in the clock
// stream's input time base: where the output's copy of that stream ends,
// and late enough that its first packet, which decodes first_pts -
// first_dts before it shows, decodes after the stream's last one. 0 for the
// first range.
int64_t join_point(const Cut& cut, int clock_stream, int64_t first_dts) {
  if (!cut.join.continues() || cut.dry_run) return 0;
  const StreamTiming& timing = cut.timing;
  const AVFormatContext* output = cut.media.output.get();
  const int out_index = cut.media.stream_map[clock_stream];
  const AVRational out_base = output->streams[out_index]->time_base;
  const AVRational in_base = cut.media.input->streams[clock_stream]->time_base;
  int64_t joint = 0;
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    if (timing.streams[i].last_end == AV_NOPTS_VALUE) continue;
    const int64_t end =
        av_rescale_q(timing.streams[i].last_end, output->streams[i]->time_base, out_base);
    // The clock's own stream says where the output ends; the others only
    // when it wrote nothing.
    if (static_cast<int>(i) == out_index || timing.streams[out_index].last_end == AV_NOPTS_VALUE) {
      joint = std::max(joint, end);
    }
  }
  const int64_t first_pts = copy_of(cut, clock_stream).first_pts;
  if (timing.streams[out_index].last_dts != AV_NOPTS_VALUE) {
    // Without a decode time (Matroska after a seek) the first picture gets
    // the guess's: a reorder depth of pictures before it shows.
    const int64_t lead =
        first_dts != AV_NOPTS_VALUE
            ? av_rescale_q(first_pts - first_dts, in_base, out_base)
            : cut.decode_times.depth() *
                  av_rescale_q(picture_duration(nullptr, cut.media.input->streams[clock_stream]),
                               in_base, out_base);
    joint = std::max(joint, timing.streams[out_index].last_dts + 1 + lead);
  }
  return av_rescale_q(joint, out_base, in_base);
}

// The clock's 0 in its stream's time base: the stream's first pts, or the
// first picture an exact start shows.
int64_t clock_origin(const Cut& cut, int clock_stream) {
  const int64_t exact_first = cut.exact.first_pts;
  if (exact_first != AV_NOPTS_VALUE && clock_stream == cut.media.video_stream) return exact_first;
  return copy_of(cut, clock_stream).first_pts;
}

// Sets the clock from the first pts of the given stream and gives every
// stream its shift, the clock in the stream's own time base (less the
// joint, for a later range of a join).
void set_clock(Cut& cut, int clock_stream, int64_t first_dts) {
  StreamTiming& timing = cut.timing;
  const AVFormatContext* input = cut.media.input.get();
  const AVRational clock_base = input->streams[clock_stream]->time_base;
  const int64_t start = clock_origin(cut, clock_stream) - join_point(cut, clock_stream, first_dts);
  timing.clock_stream = clock_stream;
  for (StreamCopy& stream : timing.streams) {
    stream.shift = av_rescale_q(start, clock_base, input->streams[stream.input]->time_base);
  }
}

// Where the range's copy begins on the output in a stream's own time base:
// 0, or for a later range of a join its joint.
int64_t range_zero(const Cut& cut, int input_index) {
  if (!cut.join.continues() || cut.timing.clock_stream < 0) return 0;
  const AVFormatContext* input = cut.media.input.get();
  const int clock = cut.timing.clock_stream;
  return av_rescale_q(copy_of(cut, clock).first_pts, input->streams[clock]->time_base,
                      input->streams[input_index]->time_base) -
         copy_of(cut, input_index).shift;
}

// A still picture is timeless and starts at 0 by its own first pts; every
// other stream follows the clock. Before there is a clock at all (a cut in
// which no stream set one), each stream follows its own first pts.
int64_t shift_for(const Cut& cut, int input_index, const AVStream* stream) {
  if (!clock_known(cut) || is_attached_picture(stream)) return copy_of(cut, input_index).first_pts;
  return copy_of(cut, input_index).shift;
}

// Records the stream's first pts, the cut's actual start with the first
// video packet, and the clock with the packet that sets it; false when the
// packet ends the cut.
bool note_timing(Session& session, Cut& cut, const AVPacket* packet, const AVStream* stream,
                 int64_t time_ms) {
  if (packet->pts == AV_NOPTS_VALUE) return true;
  const CutMedia& media = cut.media;
  const bool has_video = media.video_stream >= 0;
  const bool past_end = is_past_end(time_ms, cut.end_bound_ms);
  if (past_end && ends_cut(has_video, is_moving_video(stream), is_attached_picture(stream))) {
    return false;
  }
  const int index = packet->stream_index;
  int64_t& first_pts = copy_of(cut, index).first_pts;
  if (first_pts != AV_NOPTS_VALUE) return true;
  first_pts = packet->pts;
  if (!past_end && is_moving_video(stream) && load(session.actual_start_ms) < 0) {
    store(session.actual_start_ms, time_ms);
  }
  if (!clock_known(cut) &&
      sets_clock(has_video, index == media.video_stream, is_attached_picture(stream))) {
    set_clock(cut, index, packet->dts);
  }
  return true;
}

// Places a packet that the shift put before 0: a cue still showing at 0
// starts there, shortened; the clock's own stream keeps its packets; an
// audio packet still playing at 0 starts there whole, and the rest of its
// stream moves on with it, by less than one of its packets: left where they
// were, the next packets would overlap it, which an Opus decoder reports
// and players play late anyway. The rest are dropped. False when the packet
// is dropped.
bool place_for_start(Cut& cut, AVPacket* packet, int input_index, const AVStream* in) {
  std::optional<CueTiming> placed = CueTiming{packet->pts, packet->dts, packet->duration};
  if (is_subtitle(in)) {
    placed = clipped_cue(*placed);
  } else {
    const bool audio = in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    const bool sets_the_clock = input_index == cut.timing.clock_stream || !clock_known(cut);
    switch (place_before_zero(packet->pts, packet->duration, sets_the_clock, audio)) {
      case BeforeZero::kKeep:
        return true;
      case BeforeZero::kDrop:
        return false;
      case BeforeZero::kStartAtZero:
        placed = started_at_zero(*placed);
        if (clock_known(cut)) copy_of(cut, input_index).shift += packet->pts;
        break;
    }
  }
  if (!placed) return false;
  packet->pts = placed->pts;
  packet->dts = placed->dts;
  packet->duration = placed->duration;
  return true;
}

// At a joint, the other streams' packets that would start before their
// stream's copy of the previous range ends are left out: nothing plays
// twice, and no gap is longer than a packet.
bool overlaps_previous_range(const Cut& cut, const AVPacket* packet, int input_index,
                             int out_index) {
  if (!cut.join.continues() || input_index == cut.timing.clock_stream) return false;
  const int64_t last_end = cut.timing.streams[out_index].last_end;
  return packet->pts != AV_NOPTS_VALUE && last_end != AV_NOPTS_VALUE && packet->pts < last_end;
}

// Shifts, places, rescales and repairs the packet's timestamps for its
// output stream; false when the packet is dropped.
bool retime_for_output(Cut& cut, AVPacket* packet, int input_index) {
  const AVStream* in = cut.media.input->streams[input_index];
  // The range's start is 0 on the output, or a later range's joint: packets
  // are placed against it as a plain cut's are against 0.
  const int64_t zero = range_zero(cut, input_index);
  const int64_t clock_shift = shift_for(cut, input_index, in);
  const int64_t shift = clock_shift == AV_NOPTS_VALUE ? clock_shift : clock_shift + zero;
  packet->pts = shifted(packet->pts, shift);
  packet->dts = shifted(packet->dts, shift);
  if (!place_for_start(cut, packet, input_index, in)) return false;
  if (zero != 0 && shift != AV_NOPTS_VALUE) {
    packet->pts = shifted(packet->pts, -zero);
    packet->dts = shifted(packet->dts, -zero);
  }
  const int out_index = cut.media.stream_map[input_index];
  const AVStream* out = cut.media.output->streams[out_index];
  // Rescaling between equal time bases is exact and leaves every field as
  // it is; most cuts keep their time bases, so skip the per-packet divisions.
  if (av_cmp_q(in->time_base, out->time_base) != 0) {
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
  }
  if (overlaps_previous_range(cut, packet, input_index, out_index)) return false;
  // A joined stream's pictures without a decode time get one here, guessed
  // as the muxer would but afresh for each range: the muxer's own guess
  // would run on from the previous range's pictures.
  if (cut.join.is_join() && input_index == cut.media.video_stream &&
      packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE) {
    const int64_t duration = packet->duration > 0 ? packet->duration
                                                  : av_rescale_q(picture_duration(nullptr, in),
                                                                 in->time_base, out->time_base);
    packet->dts = cut.decode_times.next(packet->pts, duration);
  }
  packet->pos = -1;
  packet->stream_index = out_index;
  int64_t& last_dts = cut.timing.streams[out_index].last_dts;
  const bool equal_allowed =
      equal_dts_allowed(cut.media.output->oformat->flags & AVFMT_TS_NONSTRICT, is_subtitle(out));
  const Stamps stamps = increasing_stamps({packet->pts, packet->dts}, last_dts, equal_allowed);
  packet->pts = stamps.pts;
  packet->dts = stamps.dts;
  if (stamps.dts != AV_NOPTS_VALUE) last_dts = stamps.dts;
  return true;
}

std::optional<parameter_sets::Codec> parameter_set_codec(AVCodecID id) {
  if (id == AV_CODEC_ID_H264) return parameter_sets::Codec::kH264;
  if (id == AV_CODEC_ID_HEVC) return parameter_sets::Codec::kHevc;
  return std::nullopt;
}

// An MPEG-TS output's decoders learn the parameter sets from the stream
// alone: the cut's first key frame carries them (see parameter_sets.h).
bool give_parameter_sets(const Cut& cut, AVPacket* packet, const AVStream* in) {
  if (std::strcmp(cut.media.output->oformat->name, "mpegts") != 0) return true;
  const std::optional<parameter_sets::Codec> codec = parameter_set_codec(in->codecpar->codec_id);
  if (!codec) return true;
  const std::vector<uint8_t> prefix = parameter_sets::missing_before_keyframe(
      *codec, in->codecpar->extradata, in->codecpar->extradata_size, packet->data, packet->size);
  if (prefix.empty()) return true;
  const int old_size = packet->size;
  if (av_grow_packet(packet, static_cast<int>(prefix.size())) < 0) return false;
  std::memmove(packet->data + prefix.size(), packet->data, old_size);
  std::memcpy(packet->data, prefix.data(), prefix.size());
  return true;
}

void raise_to(int64_t& end, int64_t value) {
  if (end == AV_NOPTS_VALUE || value > end) end = value;
}

void note_picture_end(EndTail& tail, int64_t pts, int64_t duration, bool past_end) {
  if (pts == AV_NOPTS_VALUE) return;
  raise_to(tail.written_end, ends_at(pts, duration));
  if (!past_end) raise_to(tail.before_end, ends_at(pts, duration));
}

// Records where the output stream's copy ends with this packet (its
// duration, or a picture's from the frame rate, given in the input's time
// base); returns that end in milliseconds, -1 without a time.
int64_t note_output_end(Cut& cut, const AVPacket* packet, const AVStream* in,
                        int64_t input_duration) {
  if (packet->pts == AV_NOPTS_VALUE) return -1;
  const AVStream* out = cut.media.output->streams[packet->stream_index];
  const int64_t duration = packet->duration > 0
                               ? packet->duration
                               : av_rescale_q(input_duration, in->time_base, out->time_base);
  int64_t& last_end = cut.timing.streams[packet->stream_index].last_end;
  const int64_t end = ends_at(packet->pts, duration);
  if (last_end == AV_NOPTS_VALUE || end > last_end) last_end = end;
  return av_rescale_q(end, out->time_base, kMilliseconds);
}

// Where the packet ends on the input's scale; a still picture is timeless.
void note_copied_end(Cut& cut, int64_t pts, int64_t duration, const AVStream* stream) {
  if (pts == AV_NOPTS_VALUE || is_attached_picture(stream)) return;
  const int64_t end_ms = input_time_ms(ends_at(pts, duration), stream->time_base);
  if (end_ms > cut.copied_end_ms) cut.copied_end_ms = end_ms;
}

// The coders whose stream form the video is written in with start codes: an
// encoded head's, or an encoded end's when the start was copied. Either
// decides before the first packet, as the muxer's own conversion would.
const HeadEncoder* start_code_writer(const Cut& cut) {
  if (cut.exact.head.writes_start_codes) return &cut.exact.head;
  if (cut.exact_end.coder.writes_start_codes) return &cut.exact_end.coder;
  return nullptr;
}

Result write_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int input_index = packet->stream_index;
  const bool is_video = input_index == cut.media.video_stream;
  const AVStream* in = cut.media.input->streams[input_index];
  if (SubtitleConverter* converter = converter_of(cut.media, input_index)) {
    bool kept = false;
    if (Result result = convert_subtitle(*converter, in, packet, &kept); !result.goes_on()) {
      return result;
    }
    if (!kept) return go_on();
  }
  // A dry run planning its end follows only where the pictures end, and
  // where the packets do when the input runs out first.
  if (cut.dry_run) {
    if (is_video) {
      const int64_t time_ms = input_time_ms(packet->pts, in->time_base);
      note_picture_end(cut.tail, packet->pts, picture_duration(packet, in),
                       is_past_end(time_ms, cut.end_bound_ms));
    }
    note_copied_end(cut, packet->pts, packet->duration, in);
    return go_on();
  }
  if (const HeadEncoder* coder = start_code_writer(cut); is_video && coder != nullptr) {
    if (const int made = write_with_start_codes(*coder, packet); made < 0) {
      return failed(VIDEOCUT_ERROR_ENCODE, made);
    }
  }
  // An encoded head brings its own parameter sets; the copy's first key
  // frame is given the input's only when it starts the output, and only by
  // this when no start-code writing gives them already.
  if (is_video && !cut.first_keyframe_written && (packet->flags & AV_PKT_FLAG_KEY) &&
      cut.exact.mode != StartMode::kEncode && start_code_writer(cut) == nullptr) {
    cut.first_keyframe_written = true;
    if (!give_parameter_sets(cut, packet, in)) return failed(VIDEOCUT_ERROR_OOM);
  }
  const int64_t time_ms = input_time_ms(packet->pts, in->time_base);
  const int64_t input_pts = packet->pts;
  const int64_t packet_duration = packet->duration;
  const int64_t input_duration = is_video ? picture_duration(packet, in) : 0;
  if (!retime_for_output(cut, packet, input_index)) return go_on();
  note_copied_end(cut, input_pts, packet_duration, in);
  if (is_video) {
    note_picture_end(cut.tail, input_pts, input_duration, is_past_end(time_ms, cut.end_bound_ms));
  }
  const int64_t out_end_ms = note_output_end(cut, packet, in, input_duration);
  const int64_t progress_ms = cut.join.is_join() ? out_end_ms : time_ms;
  if (progress_ms > load(session.processed_ms)) store(session.processed_ms, progress_ms);
  store(session.packets, load(session.packets) + 1);
  if (fault_injected(Step::write_frame)) return failed(VIDEOCUT_ERROR_WRITE_FRAME);
  if (const int written = av_interleaved_write_frame(cut.media.output.get(), packet); written < 0) {
    return failed(VIDEOCUT_ERROR_WRITE_FRAME, written);
  }
  return go_on();
}

// Writes the packets held until the clock was known, in the order read.
Result write_held(Session& session, Cut& cut) {
  std::vector<Packet> held = std::move(cut.held);
  cut.held.clear();
  cut.held_bytes = 0;
  for (Packet& packet : held) {
    if (Result result = write_packet(session, cut, packet.get()); !result.goes_on()) return result;
  }
  return go_on();
}

// A cue read before the start (read_cues_before_start) is held without its
// stream's first time. When it sets the clock, the clock starts where a
// picture at the start would have set it: at the later of the cue's own
// time and the start's, so that the cue shows from 0 for what is left of it.
void give_held_origin(const Session& session, Cut& cut, const AVPacket* packet,
                      const AVStream* stream) {
  int64_t& first_pts = copy_of(cut, packet->stream_index).first_pts;
  if (first_pts != AV_NOPTS_VALUE) return;
  // On overflow av_rescale_q gives INT64_MIN, and the cue's time stands.
  first_pts =
      std::max(packet->pts, av_rescale_q(load(session.start_ms), kMilliseconds, stream->time_base));
}

// When the stream that sets the clock brought no timed packet (none came,
// or too late), the first held timed packet of any stream but a still sets
// it; with none at all, each stream follows its own first pts.
Result settle_clock_and_write_held(Session& session, Cut& cut) {
  for (size_t i = 0; i < cut.held.size() && !clock_known(cut); ++i) {
    const AVPacket* packet = cut.held[i].get();
    const AVStream* stream = cut.media.input->streams[packet->stream_index];
    if (packet->pts != AV_NOPTS_VALUE && !is_attached_picture(stream)) {
      give_held_origin(session, cut, packet, stream);
      set_clock(cut, packet->stream_index, packet->dts);
    }
  }
  return write_held(session, cut);
}

// Holds a packet read before the clock is known; the packet is left empty.
Result hold(Session& session, Cut& cut, AVPacket* packet) {
  Packet held(av_packet_alloc());
  if (!held) return failed(VIDEOCUT_ERROR_OOM);
  av_packet_move_ref(held.get(), packet);
  cut.held_bytes += held->size;
  cut.held.push_back(std::move(held));
  if (cut.held.size() < kHeldPacketLimit && cut.held_bytes < kHeldByteLimit) return go_on();
  return settle_clock_and_write_held(session, cut);
}

// A dry run reads until it knows where the range starts: the first video
// packet's time, or without video the clock.
bool start_known(const Cut& cut) {
  const int video = cut.media.video_stream;
  if (video >= 0) return copy_of(cut, video).first_pts != AV_NOPTS_VALUE;
  return clock_known(cut);
}

// Holds a video packet read past the first picture at or past the end; the
// cut ends once decode order passes the end. The packet is left empty.
Result add_to_tail(Cut& cut, AVPacket* packet) {
  const AVStream* stream = cut.media.input->streams[packet->stream_index];
  cut.tail.open = true;
  if (decodes_past_end(packet->dts, stream->time_base, cut.end_bound_ms)) return end_reached();
  Packet held(av_packet_alloc());
  if (!held) return failed(VIDEOCUT_ERROR_OOM);
  av_packet_move_ref(held.get(), packet);
  cut.tail.video.push_back(std::move(held));
  if (cut.tail.video.size() >= kEndTailPacketLimit) return end_reached();
  return go_on();
}

// Writes the held tail: the pictures shown before the end, and the ones
// past it that come before such a picture in decode order (they may be its
// references); the rest are left out. Those past the end are shown unless
// the output can hide them (see hide_pictures_past_end), and the session's
// end becomes where the output's pictures end.
Result write_tail(Session& session, Cut& cut) {
  if (!cut.tail.open) return go_on();
  const AVStream* in = cut.media.input->streams[cut.media.video_stream];
  size_t needed = 0;
  for (size_t i = 0; i < cut.tail.video.size(); ++i) {
    if (shows_before_end(cut.tail.video[i]->pts, in->time_base, cut.end_bound_ms)) needed = i + 1;
  }
  std::vector<Packet> tail = std::move(cut.tail.video);
  cut.tail.video.clear();
  for (size_t i = 0; i < needed; ++i) {
    AVPacket* packet = tail[i].get();
    cut.tail.past_end_written |= !shows_before_end(packet->pts, in->time_base, cut.end_bound_ms);
    if (Result result = write_packet(session, cut, packet); !result.goes_on()) return result;
  }
  // Only pictures past the end move the end the session reports; the last
  // one before it may well last past it by a fraction of a picture.
  if (cut.tail.past_end_written && cut.tail.written_end != AV_NOPTS_VALUE) {
    store(session.end_ms, input_time_ms(cut.tail.written_end, in->time_base));
  }
  return go_on();
}

// Once the video reached the end, it reads on in its tail; the other
// streams' packets past the end are left out.
bool in_video_tail(const Cut& cut, int index, int64_t time_ms) {
  const int video = cut.media.video_stream;
  if (index != video || cut.end_bound_ms <= 0 || copy_of(cut, video).first_pts == AV_NOPTS_VALUE) {
    return false;
  }
  return cut.tail.open || is_past_end(time_ms, cut.end_bound_ms);
}

// A raw stream (an .h264 file) gives its packets no time at all, so no
// container could take them: each gets the time its predecessors' durations
// add up to, from the input's start, as shown when decoded (as the ffmpeg
// tool's copy gives them).
void time_untimed(Cut& cut, AVPacket* packet) {
  const AVStream* stream = cut.media.input->streams[packet->stream_index];
  const int64_t duration = picture_duration(packet, stream);
  if (duration <= 0) return;
  int64_t& next = copy_of(cut, packet->stream_index).untimed_next;
  packet->pts = packet->dts = next;
  if (packet->duration <= 0) packet->duration = duration;
  next += duration;
}

// In a join, a cover picture is written once, with the first range (a seek
// gives it again), and the other streams end with the video at each range's
// end, so that the next range follows without overlap.
bool left_out_of_join(const Cut& cut, int index, const AVStream* stream, int64_t time_ms) {
  if (!cut.join.is_join()) return false;
  if (is_attached_picture(stream)) return cut.join.continues();
  const int video = cut.media.video_stream;
  return video >= 0 && index != video && is_past_end(time_ms, cut.end_bound_ms);
}

// A cue the copy reads again after it was copied from before the start.
bool copied_before_start(Cut& cut, const AVPacket* packet) {
  for (auto it = cut.start_cues.begin(); it != cut.start_cues.end(); ++it) {
    if (it->first == packet->stream_index && it->second == packet->pts) {
      cut.start_cues.erase(it);
      return true;
    }
  }
  return false;
}

PacketWriter writer(Session& session, Cut& cut) {
  return [&session, &cut](AVPacket* packet) { return write_packet(session, cut, packet); };
}

Result copy_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int index = packet->stream_index;
  const CutMedia& media = cut.media;
  if (index < 0 || static_cast<unsigned>(index) >= media.mapped_streams ||
      media.stream_map[index] < 0) {
    return go_on();
  }
  const AVStream* stream = media.input->streams[index];
  if (cut.start.restart && drop_before_restart(cut, packet)) return go_on();
  if (Result result = join_after_leading_pictures(session, cut, packet, writer(session, cut));
      !result.goes_on()) {
    return result;
  }
  if (head_decodes_past_end(cut, packet)) {
    return feed_head(session, cut, packet, writer(session, cut));
  }
  if (past_handover(cut, packet)) {
    return feed_end_after_handover(session, cut, packet, writer(session, cut));
  }
  if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) time_untimed(cut, packet);
  if (is_subtitle(stream) && !cut.start_cues.empty() && copied_before_start(cut, packet)) {
    return go_on();
  }
  const int64_t time_ms = input_time_ms(packet->pts, stream->time_base);
  if (left_out_of_join(cut, index, stream, time_ms)) return go_on();
  if (in_video_tail(cut, index, time_ms)) return add_to_tail(cut, packet);
  if (cut.tail.open && is_past_end(time_ms, cut.end_bound_ms)) return go_on();
  if (!note_timing(session, cut, packet, stream, time_ms)) return end_reached();
  if (cut.dry_run && !cut.planning_end) {
    return start_known(cut) ? end_reached() : go_on();
  }
  if (index == media.video_stream &&
      is_leading_picture(packet->pts, copy_of(cut, index).first_pts)) {
    return go_on();
  }
  if (!clock_known(cut)) return hold(session, cut, packet);
  if (!cut.held.empty()) {
    if (Result result = write_held(session, cut); !result.goes_on()) return result;
  }
  if (ends_encoded(cut) && index == media.video_stream) {
    return take_end_video(session, cut, packet, writer(session, cut));
  }
  if (passes_head(cut, index)) return feed_head(session, cut, packet, writer(session, cut));
  return write_packet(session, cut, packet);
}

// Goes on when the input ran out first; kEndReached at the cut's end.
Result copy_packets(Session& session, Cut& cut) {
  AVPacket* packet = cut.packet.get();
  bool end_reached = false;
  while (!end_reached && next_packet(cut)) {
    if (cancel_requested(session)) return cancelled();
    const Result result = copy_packet(session, cut, packet);
    av_packet_unref(packet);
    end_reached = result.outcome == Outcome::kEndReached;
    if (!end_reached && !result.goes_on()) return result;
  }
  if (cut.dry_run && !cut.planning_end) return end_reached ? worker::end_reached() : go_on();
  if (Result result = finish_head(session, cut, writer(session, cut)); !result.goes_on()) {
    return result;
  }
  if (Result result = finish_end(session, cut, writer(session, cut)); !result.goes_on()) {
    return result;
  }
  if (Result result = settle_clock_and_write_held(session, cut); !result.goes_on()) return result;
  if (Result result = write_tail(session, cut); !result.goes_on()) return result;
  return end_reached ? worker::end_reached() : go_on();
}

// A cut that copied nothing (a range past where a truncated input ends)
// would leave a file without packets, which players refuse.
Result check_something_copied(const Session& session) {
  return load(session.packets) > 0 ? go_on() : failed(VIDEOCUT_ERROR_NO_PACKETS);
}

// The end the result reports is where the cut really ended: the asked end
// when the copy reached it; where the copied packets end when the input ran
// out first (a truncated file, whose container states a longer duration;
// an input without a stated duration; one whose packets run past it), and
// never past the asked end. Never before the actual start.
void report_end(Session& session, const Cut& cut, bool end_reached) {
  int64_t end_ms = load(session.end_ms);
  if (!end_reached && cut.copied_end_ms >= 0) {
    end_ms =
        cut.end_bound_ms > 0 ? std::min(cut.end_bound_ms, cut.copied_end_ms) : cut.copied_end_ms;
  }
  store(session.end_ms, std::max(end_ms, load(session.actual_start_ms)));
}

// The chapters follow the clock: those the range overlaps, moved as its
// packets are; a cut that copied no timed packet has none, and its chapters
// are placed from the asked start. A join with a chapter per range gives the
// range's own instead.
Result add_chapters(const Session& session, Cut& cut, const CutRange& range) {
  if (options_of(session).chapters == ChapterChoice::kRanges) {
    const std::string title = range.asked != nullptr ? range.asked->title : std::string();
    return add_chapter(cut.media, range.output_start_ms, range.output_end_ms, title);
  }
  const int clock = cut.timing.clock_stream;
  if (clock < 0) {
    if (cut.join.continues()) return go_on();
    return copy_chapters(cut.media, session.start_ms, 0, kMilliseconds, range.end_ms);
  }
  const AVRational clock_base = cut.media.input->streams[clock]->time_base;
  const int64_t zero = range_zero(cut, clock);
  return copy_chapters(cut.media, clock_origin(cut, clock) - zero, zero, clock_base, range.end_ms);
}

// Starts copying range k: its start and end, and for a later range of a
// join a fresh clock, start point and end.
void begin_range(Session& session, Cut& cut, size_t k) {
  Join& join = cut.join;
  join.current = k;
  const CutRange& range = join.ranges[k];
  store(session.start_ms, range.start_ms);
  store(session.end_ms, range.end_ms);
  cut.end_bound_ms = range.end_bound_ms;
  if (k == 0) return;
  StreamTiming& timing = cut.timing;
  for (StreamCopy& stream : timing.streams) {
    stream.first_pts = AV_NOPTS_VALUE;
    stream.shift = AV_NOPTS_VALUE;
  }
  timing.clock_stream = -1;
  cut.start = StartPoint{};
  cut.tail = EndTail{};
  cut.copied_end_ms = -1;
  cut.decode_times.restart();
}

// The latest end of the output's streams, in milliseconds.
int64_t output_end_ms(const Cut& cut) {
  int64_t end_ms = 0;
  if (cut.dry_run) return end_ms;
  const AVFormatContext* output = cut.media.output.get();
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    const int64_t end = cut.timing.streams[i].last_end;
    if (end == AV_NOPTS_VALUE) continue;
    end_ms = std::max(end_ms, av_rescale_q(end, output->streams[i]->time_base, kMilliseconds));
  }
  return end_ms;
}

// Where the range's copy started on the input: its first picture, or
// without video its first packet.
void note_range_start(Cut& cut) {
  CutRange& range = cut.join.ranges[cut.join.current];
  const int first = cut.media.video_stream >= 0 ? cut.media.video_stream : cut.timing.clock_stream;
  if (first >= 0 && copy_of(cut, first).first_pts != AV_NOPTS_VALUE) {
    range.actual_start_ms =
        input_time_ms(copy_of(cut, first).first_pts, cut.media.input->streams[first]->time_base);
  }
}

// What the range's copy did: where it started on the input and where it
// lies on the output; then its chapters.
Result finish_range(Session& session, Cut& cut) {
  CutRange& range = cut.join.ranges[cut.join.current];
  range.end_ms = load(session.end_ms);
  const int clock = cut.timing.clock_stream;
  const AVFormatContext* input = cut.media.input.get();
  if (clock >= 0 && !cut.dry_run) {
    range.output_start_ms =
        av_rescale_q(range_zero(cut, clock), input->streams[clock]->time_base, kMilliseconds);
  }
  range.output_end_ms = output_end_ms(cut);
  if (cut.dry_run) return go_on();
  return add_chapters(session, cut, range);
}

// How far before the start cues are looked for: a cue that shows at the
// start and began longer ago is not kept. Every packet of that stretch is
// read (not decoded), so it stays short.
constexpr int64_t kCueLookbackMs = 10000;

bool has_subtitles(const CutMedia& media) {
  for (unsigned i = 0; i < media.mapped_streams; ++i) {
    if (media.stream_map[i] >= 0 && is_subtitle(media.input->streams[i])) return true;
  }
  return false;
}

// Reads the subtitle cues that began before the start and may still show
// there, from a seek a while before it, so that the copy starts with them
// whatever its seek passes. Each is held to be copied first; the reading
// stops once the input passes the start.
Result read_cues_before_start(const Session& session, Cut& cut, std::vector<Packet>& cues) {
  CutMedia& media = cut.media;
  AVFormatContext* input = media.input.get();
  // A pipe or FIFO cannot be read twice. A cut from at or before the first
  // picture copies from the input's start, every cue with it, and reads on
  // from where the input was opened: nothing may be read before.
  const bool seekable = input->pb == nullptr || (input->pb->seekable & AVIO_SEEKABLE_NORMAL);
  if (!has_subtitles(media) || !seekable || starts_at_input_start(media, session.start_ms)) {
    return go_on();
  }
  const int64_t seek_us = stepped_back_us(ms_to_us_saturated(session.start_ms), kCueLookbackMs);
  if (av_seek_frame(input, -1, seek_us, AVSEEK_FLAG_BACKWARD) < 0) return go_on();
  AVPacket* packet = cut.packet.get();
  while (av_read_frame(input, packet) >= 0) {
    if (cancel_requested(session)) return cancelled();
    const int index = packet->stream_index;
    const bool mapped = index >= 0 && static_cast<unsigned>(index) < media.mapped_streams &&
                        media.stream_map[index] >= 0;
    const AVStream* stream = mapped ? input->streams[index] : nullptr;
    const bool passed_start =
        mapped && !is_subtitle(stream) &&
        !at_or_before_start(packet->pts, stream->time_base, session.start_ms) &&
        packet->pts != AV_NOPTS_VALUE;
    if (passed_start) break;
    if (mapped && is_subtitle(stream) &&
        cue_may_show_at_start(packet->pts, packet->duration, stream->time_base, session.start_ms,
                              kCueLookbackMs)) {
      Packet cue(av_packet_alloc());
      if (!cue) return failed(VIDEOCUT_ERROR_OOM);
      av_packet_move_ref(cue.get(), packet);
      cut.start_cues.emplace_back(index, cue->pts);
      cues.push_back(std::move(cue));
    }
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  return go_on();
}

// The cues read before the start are held like any packet read before the
// clock is known, and written with the first packets of the copy.
Result hold_cues(Session& session, Cut& cut, std::vector<Packet>& cues) {
  for (Packet& cue : cues) {
    if (Result result = hold(session, cut, cue.get()); !result.goes_on()) return result;
  }
  cues.clear();
  return go_on();
}

// A dry run's end is where the cut's would be: it reads from the key frame
// before the end as the copy reads there, through the pictures past the end
// that pictures before it need (see write_tail), writing nothing.
Result plan_end(Session& session, Cut& cut) {
  const int video = cut.media.video_stream;
  if (!cut.dry_run || cut.end_bound_ms <= 0 || video < 0) return go_on();
  // An encoded end ends where asked.
  if (cut.exact_end.encoded) return end_reached();
  AVFormatContext* input = cut.media.input.get();
  // Demuxers that seek to any packet (MPEG-TS) land near the target, so the
  // reading starts a little before it.
  const int64_t target_ms = std::max<int64_t>(cut.end_bound_ms - kEndPlanLeadMs, 0);
  if (av_seek_frame(input, -1, ms_to_us_saturated(target_ms), AVSEEK_FLAG_BACKWARD) < 0) {
    return go_on();
  }
  StreamTiming& timing = cut.timing;
  for (StreamCopy& stream : timing.streams) stream.first_pts = AV_NOPTS_VALUE;
  timing.clock_stream = -1;
  // The pictures are known to have begun: the first one read may already
  // lie past the end.
  copy_of(cut, video).first_pts = INT64_MIN + 1;
  cut.start = StartPoint{};
  cut.tail = EndTail{};
  cut.planning_end = true;
  Result result = copy_packets(session, cut);
  cut.planning_end = false;
  return result;
}

// Copies every range in turn into the one output.
Result copy_ranges(Session& session, Cut& cut) {
  cut.media.numbered_chapters = cut.join.is_join();
  for (size_t k = 0; k < cut.join.ranges.size(); ++k) {
    begin_range(session, cut, k);
    // The cues showing at the cut's start; a join's later ranges continue
    // the output, where a cue before their start showed with the range
    // before.
    std::vector<Packet> cues;
    if (k == 0 && !cut.dry_run) {
      if (Result result = read_cues_before_start(session, cut, cues); !result.goes_on()) {
        return result;
      }
    }
    if (k == 0) {
      if (Result result = plan_exact_end(session, cut); !result.goes_on()) return result;
    }
    if (Result result = find_start(session, cut); !result.goes_on()) return result;
    if (k == 0 && starts_exactly(options_of(session))) {
      if (Result result = plan_exact_start(session, cut); !result.goes_on()) return result;
      if (Result result = settle_exact_end(session, cut); !result.goes_on()) return result;
      if (!cut.dry_run) {
        if (Result result = open_planned_output(session, cut.media); !result.goes_on()) {
          return result;
        }
      }
    }
    if (Result result = hold_cues(session, cut, cues); !result.goes_on()) return result;
    const Result copied = copy_packets(session, cut);
    bool end_reached = copied.outcome == Outcome::kEndReached;
    if (!end_reached && !copied.goes_on()) return copied;
    note_range_start(cut);
    if (cut.dry_run) {
      const Result planned = plan_end(session, cut);
      end_reached = planned.outcome == Outcome::kEndReached || cut.end_bound_ms <= 0;
      if (!end_reached && !planned.goes_on()) return planned;
    }
    report_end(session, cut, end_reached);
    if (Result result = finish_range(session, cut); !result.goes_on()) return result;
  }
  // The session reports the first range's start and the last one's end.
  store(session.start_ms, cut.join.ranges.front().start_ms);
  store(session.end_ms, cut.join.ranges.back().end_ms);
  return go_on();
}

// "ranges":[..] of a join, on the host's clock: each range as asked, where
// its copy started, where it ended, and where it lies on the output.
void describe_ranges(Session& session, const Join& join) {
  if (!join.is_join()) return;
  const int64_t offset = load(session.clock_offset_ms);
  const auto host = [offset](int64_t ms) {
    return static_cast<long long>(ms < 0 ? ms : ms - offset);
  };
  TextBuffer text(session.ranges_json, sizeof session.ranges_json);
  text.append("\"ranges\":[");
  for (size_t i = 0; i < join.ranges.size(); ++i) {
    const CutRange& range = join.ranges[i];
    text.append(
        "%s{\"requested_start_ms\":%lld,\"actual_start_ms\":%lld,\"end_ms\":%lld,"
        "\"output_start_ms\":%lld,\"output_end_ms\":%lld}",
        i > 0 ? "," : "", host(range.start_ms), host(range.actual_start_ms), host(range.end_ms),
        static_cast<long long>(range.output_start_ms), static_cast<long long>(range.output_end_ms));
  }
  text.append("]");
}

// The muxers of the MOV family, whose edit list says which pictures show.
bool has_edit_list(const AVOutputFormat* format) {
  for (const char* name : {"mov", "mp4", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"}) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

// The pictures past the end that pictures before it needed are written; an
// MP4 or MOV output hides them by ending the video's edit list where the
// pictures before the end do (the muxer ends it at the latest picture), and
// the session's end is the asked one again. Where that cannot be done, they
// stay shown.
void hide_pictures_past_end(Session& session, Cut& cut) {
  const CutMedia& media = cut.media;
  // A join's edit list would have to name each range: its pictures past
  // the end stay shown.
  if (!cut.tail.past_end_written || cut.tail.before_end == AV_NOPTS_VALUE ||
      !has_edit_list(media.output->oformat) || cut.join.is_join()) {
    return;
  }
  const int video = media.video_stream;
  const AVStream* in = media.input->streams[video];
  const int out_index = media.stream_map[video];
  const AVRational out_base = media.output->streams[out_index]->time_base;
  if (out_base.num != 1) return;
  // The edit starts at the video's first picture shown: the one asked for
  // when the pictures before it are hidden or encoded.
  const bool exact_start =
      cut.exact.mode == StartMode::kHide || cut.exact.mode == StartMode::kEncode;
  const int64_t shown_from = exact_start && cut.exact.first_pts != AV_NOPTS_VALUE
                                 ? cut.exact.first_pts
                                 : copy_of(cut, video).first_pts;
  const int64_t length_ticks =
      av_rescale_q(cut.tail.before_end - shown_from, in->time_base, out_base);
  AVIOInterruptCB interrupt = media.output->interrupt_callback;
  // The output is still the new file beside its name, which it takes once
  // the cut is done.
  const std::string written = written_path(*media.output_files, session.out_path);
  if (edit_list::end_track_at(written.c_str(), &interrupt, static_cast<uint32_t>(out_index + 1),
                              length_ticks, out_base.den)) {
    // Nothing at or past the asked end shows now.
    store(session.end_ms, cut.end_bound_ms);
  }
}

// ---- The phases in order ----

// On the file's clock the host's times count from the file's start: they
// are moved onto the input's clock here, and the reports move them back.
void settle_clock(Session& session, const Cut& cut) {
  if (options_of(session).clock != TimeClock::kFile) return;
  const int64_t offset = file_start_ms(cut.media.input.get());
  store(session.start_ms, session.requested_start_ms + offset);
  const int64_t end_ms = load(session.end_ms);
  if (end_ms >= 0) store(session.end_ms, end_ms + offset);
  store(session.clock_offset_ms, offset);
}

Result run_cut(Session& session, Cut& cut) {
  if (Result result = open_input(session, cut.media); !result.goes_on()) return result;
  settle_clock(session, cut);
  settle_ranges(session, cut);
  // Writing onto the input would truncate the file being read, whatever
  // either path's spelling.
  if (is_same_file(session.in_path, session.out_path))
    return failed(VIDEOCUT_ERROR_OUTPUT_IS_INPUT);
  // An exact start settles how it is made before the output exists.
  if (cut.dry_run || starts_exactly(options_of(session))) {
    if (Result result = plan_output(session, cut.media); !result.goes_on()) return result;
  } else if (Result result = open_output(session, cut.media); !result.goes_on()) {
    return result;
  }
  if (Result result = allocate_copy_state(cut); !result.goes_on()) return result;
  if (cut.media.video_stream >= 0) {
    cut.decode_times.set_depth(
        cut.media.input->streams[cut.media.video_stream]->codecpar->video_delay);
  }
  store(session.actual_start_ms, -1);
  if (Result result = copy_ranges(session, cut); !result.goes_on()) return result;
  if (cut.dry_run) return go_on();
  if (Result result = check_something_copied(session); !result.goes_on()) return result;
  if (Result result = finish_output(cut.media); !result.goes_on()) return result;
  hide_pictures_past_end(session, cut);
  return go_on();
}

// "streams":[..],"left_out":[..]: the input stream of each output stream and
// the streams the output could not hold.
void describe_choice(Session& session, const CutMedia& media) {
  TextBuffer text(session.choice_json, sizeof session.choice_json);
  const auto append_list = [&text](const char* key, const std::vector<int>& streams) {
    text.append("\"%s\":[", key);
    for (size_t i = 0; i < streams.size(); ++i) text.append(i > 0 ? ",%d" : "%d", streams[i]);
    text.append("]");
  };
  append_list("streams", media.output_order);
  text.append(",");
  append_list("left_out", media.left_out);
}

// No exception may leave the worker thread; the only calls that throw are
// the standard containers' allocations.
Result run_cut_without_throwing(Session& session, Cut& cut) noexcept {
  try {
    return run_cut(session, cut);
  } catch (...) {
    return failed(VIDEOCUT_ERROR_OOM);
  }
}

void write_reason(Session& session, const Result& result) {
  if (!result.reason.empty()) {
    std::snprintf(session.reason, sizeof session.reason, "%s", result.reason.c_str());
  } else if (result.error_code < 0) {
    av_strerror(result.error_code, session.reason, sizeof session.reason);
  }
}

int final_state(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCancelled:
      return VIDEOCUT_CANCELLED;
    case Outcome::kFailed:
      return VIDEOCUT_FAILED;
    default:
      return VIDEOCUT_DONE;
  }
}

}  // namespace
}  // namespace worker

void cut_thread(Session* session) {
  using namespace worker;
  session->state.store(VIDEOCUT_RUNNING, std::memory_order_release);
  const int64_t start_clock = av_gettime();
  Result result;
  OutputFiles output_files;
  {
    Cut cut;
    cut.media.output_files = &output_files;
    cut.dry_run = options_of(*session).dry_run;
    result = run_cut_without_throwing(*session, cut);
    if (result.outcome == Outcome::kCancelled || result.outcome == Outcome::kFailed) {
      abandon_output(cut.media);
    }
    describe_choice(*session, cut.media);
    describe_ranges(*session, cut.join);
  }  // every FFmpeg object and table of the cut is released here
  // A call stopped by the cancel fails as it can; the cut was cancelled.
  if (result.outcome == Outcome::kFailed && cancel_requested(*session))
    result = worker::cancelled();
  // With every file closed, a finished output takes its name; one whose
  // directory or file vanished meanwhile is a failure, not a done cut.
  if (final_state(result.outcome) == VIDEOCUT_DONE && commit_output(output_files) < 0)
    result = worker::failed(VIDEOCUT_ERROR_WRITE_TRAILER);
  const bool cancelled = result.outcome == Outcome::kCancelled;
  const bool failed = result.outcome == Outcome::kFailed;
  if (cancelled || failed) remove_created(output_files);
  if (failed) {
    std::snprintf(session->error, sizeof session->error, "%s", result.failure);
    write_reason(*session, result);
  }
  if (!cancelled && !failed) {
    store(session->out_size, created_size(output_files));
    store(session->elapsed_ms, (av_gettime() - start_clock) / 1000);
  }
  session->state.store(final_state(result.outcome), std::memory_order_release);
}
