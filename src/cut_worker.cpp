// SPDX-License-Identifier: LGPL-2.1-or-later
// cut_thread: one cut as phases over the records of cut_job.h: open the
// input, settle the end, open the output, find the start, copy the packets,
// finish the output. Every phase answers with a Result, and every exit
// releases the records as Cut declares them.

#include "cut_worker.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "cut_job.h"
#include "cut_rules.h"
#include "edit_list.h"
#include "fault_injection.h"
#include "parameter_sets.h"

extern "C" {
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

void settle_session_end(Session& session, Cut& cut) {
  const AVFormatContext* input = cut.media.input.get();
  const SettledEnd end = settle_end(input->duration, input->start_time, load(session.end_ms));
  store(session.total_ms, end.total_ms);
  store(session.end_ms, end.reported_end_ms);
  cut.end_bound_ms = end.end_bound_ms;
}

Result allocate_copy_state(Cut& cut) {
  cut.timing.first_pts = make_av_table<int64_t>(cut.media.mapped_streams, AV_NOPTS_VALUE);
  cut.timing.shift = make_av_table<int64_t>(cut.media.mapped_streams, AV_NOPTS_VALUE);
  cut.timing.last_dts = make_av_table<int64_t>(cut.media.output->nb_streams, AV_NOPTS_VALUE);
  cut.packet.reset(av_packet_alloc());
  if (fault_injected(Step::alloc) || !cut.timing.first_pts || !cut.timing.shift ||
      !cut.timing.last_dts || !cut.packet) {
    return failed("oom");
  }
  return go_on();
}

bool next_packet(Cut& cut) {
  StartPoint& start = cut.start;
  if (start.lookahead_next < start.lookahead.size()) {
    av_packet_move_ref(cut.packet.get(), start.lookahead[start.lookahead_next].get());
    start.lookahead[start.lookahead_next++].reset();
    return true;
  }
  return av_read_frame(cut.media.input.get(), cut.packet.get()) >= 0;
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

// Sets the clock from the first pts of the given stream and gives every
// stream its shift, the clock in the stream's own time base.
void set_clock(Cut& cut, int clock_stream) {
  StreamTiming& timing = cut.timing;
  const AVFormatContext* input = cut.media.input.get();
  const AVRational clock_base = input->streams[clock_stream]->time_base;
  timing.clock_stream = clock_stream;
  for (unsigned i = 0; i < cut.media.mapped_streams; ++i) {
    timing.shift[i] =
        av_rescale_q(timing.first_pts[clock_stream], clock_base, input->streams[i]->time_base);
  }
}

// A still picture is timeless and starts at 0 by its own first pts; every
// other stream follows the clock. Before there is a clock at all (a cut in
// which no stream set one), each stream follows its own first pts.
int64_t shift_for(const Cut& cut, int input_index, const AVStream* stream) {
  if (!clock_known(cut) || is_attached_picture(stream)) return cut.timing.first_pts[input_index];
  return cut.timing.shift[input_index];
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
  int64_t& first_pts = cut.timing.first_pts[index];
  if (first_pts != AV_NOPTS_VALUE) return true;
  first_pts = packet->pts;
  if (!past_end && is_moving_video(stream) && load(session.actual_start_ms) < 0) {
    store(session.actual_start_ms, time_ms);
  }
  if (!clock_known(cut) &&
      sets_clock(has_video, index == media.video_stream, is_attached_picture(stream))) {
    set_clock(cut, index);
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
        if (clock_known(cut)) cut.timing.shift[input_index] += packet->pts;
        break;
    }
  }
  if (!placed) return false;
  packet->pts = placed->pts;
  packet->dts = placed->dts;
  packet->duration = placed->duration;
  return true;
}

// Shifts, places, rescales and repairs the packet's timestamps for its
// output stream; false when the packet is dropped.
bool retime_for_output(Cut& cut, AVPacket* packet, int input_index) {
  const AVStream* in = cut.media.input->streams[input_index];
  const int64_t shift = shift_for(cut, input_index, in);
  packet->pts = shifted(packet->pts, shift);
  packet->dts = shifted(packet->dts, shift);
  if (!place_for_start(cut, packet, input_index, in)) return false;
  const int out_index = cut.media.stream_map[input_index];
  const AVStream* out = cut.media.output->streams[out_index];
  // Rescaling between equal time bases is exact and leaves every field as
  // it is; most cuts keep their time bases, so skip the per-packet divisions.
  if (av_cmp_q(in->time_base, out->time_base) != 0) {
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
  }
  packet->pos = -1;
  packet->stream_index = out_index;
  int64_t& last_dts = cut.timing.last_dts[out_index];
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

// A picture's duration; from the frame rate when the packet has none.
int64_t picture_duration(const AVPacket* packet, const AVStream* stream) {
  if (packet->duration > 0) return packet->duration;
  const AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return av_rescale_q(1, av_inv_q(rate), stream->time_base);
}

void raise_to(int64_t& end, int64_t value) {
  if (end == AV_NOPTS_VALUE || value > end) end = value;
}

void note_picture_end(EndTail& tail, int64_t pts, int64_t duration, bool past_end) {
  if (pts == AV_NOPTS_VALUE) return;
  raise_to(tail.written_end, pts + duration);
  if (!past_end) raise_to(tail.before_end, pts + duration);
}

Result write_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int input_index = packet->stream_index;
  const bool is_video = input_index == cut.media.video_stream;
  const AVStream* in = cut.media.input->streams[input_index];
  if (is_video && !cut.first_keyframe_written && (packet->flags & AV_PKT_FLAG_KEY)) {
    cut.first_keyframe_written = true;
    if (!give_parameter_sets(cut, packet, in)) return failed("oom");
  }
  const int64_t time_ms = input_time_ms(packet->pts, in->time_base);
  const int64_t input_pts = packet->pts;
  const int64_t input_duration = is_video ? picture_duration(packet, in) : 0;
  if (!retime_for_output(cut, packet, input_index)) return go_on();
  if (is_video) {
    note_picture_end(cut.tail, input_pts, input_duration, is_past_end(time_ms, cut.end_bound_ms));
  }
  if (time_ms > load(session.processed_ms)) store(session.processed_ms, time_ms);
  store(session.packets, load(session.packets) + 1);
  if (fault_injected(Step::write_frame) ||
      av_interleaved_write_frame(cut.media.output.get(), packet) < 0) {
    return failed("write frame failed");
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

// When the stream that sets the clock brought no timed packet (none came,
// or too late), the first held timed packet of any stream but a still sets
// it; with none at all, each stream follows its own first pts.
Result settle_clock_and_write_held(Session& session, Cut& cut) {
  for (size_t i = 0; i < cut.held.size() && !clock_known(cut); ++i) {
    const AVPacket* packet = cut.held[i].get();
    const AVStream* stream = cut.media.input->streams[packet->stream_index];
    if (packet->pts != AV_NOPTS_VALUE && !is_attached_picture(stream)) {
      set_clock(cut, packet->stream_index);
    }
  }
  return write_held(session, cut);
}

// Holds a packet read before the clock is known; the packet is left empty.
Result hold(Session& session, Cut& cut, AVPacket* packet) {
  Packet held(av_packet_alloc());
  if (!held) return failed("oom");
  av_packet_move_ref(held.get(), packet);
  cut.held_bytes += held->size;
  cut.held.push_back(std::move(held));
  if (cut.held.size() < kHeldPacketLimit && cut.held_bytes < kHeldByteLimit) return go_on();
  return settle_clock_and_write_held(session, cut);
}

// Holds a video packet read past the first picture at or past the end; the
// cut ends once decode order passes the end. The packet is left empty.
Result add_to_tail(Cut& cut, AVPacket* packet) {
  const AVStream* stream = cut.media.input->streams[packet->stream_index];
  cut.tail.open = true;
  if (decodes_past_end(packet->dts, stream->time_base, cut.end_bound_ms)) return end_reached();
  Packet held(av_packet_alloc());
  if (!held) return failed("oom");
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
  if (index != video || cut.end_bound_ms <= 0 || cut.timing.first_pts[video] == AV_NOPTS_VALUE) {
    return false;
  }
  return cut.tail.open || is_past_end(time_ms, cut.end_bound_ms);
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

Result copy_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int index = packet->stream_index;
  const CutMedia& media = cut.media;
  if (index < 0 || static_cast<unsigned>(index) >= media.mapped_streams ||
      media.stream_map[index] < 0) {
    return go_on();
  }
  const AVStream* stream = media.input->streams[index];
  if (cut.start.restart && drop_before_restart(cut, packet)) return go_on();
  if (is_subtitle(stream) && !cut.start_cues.empty() && copied_before_start(cut, packet)) {
    return go_on();
  }
  const int64_t time_ms = input_time_ms(packet->pts, stream->time_base);
  if (in_video_tail(cut, index, time_ms)) return add_to_tail(cut, packet);
  if (cut.tail.open && is_past_end(time_ms, cut.end_bound_ms)) return go_on();
  if (!note_timing(session, cut, packet, stream, time_ms)) return end_reached();
  if (index == media.video_stream && is_leading_picture(packet->pts, cut.timing.first_pts[index])) {
    return go_on();
  }
  if (!clock_known(cut)) return hold(session, cut, packet);
  if (!cut.held.empty()) {
    if (Result result = write_held(session, cut); !result.goes_on()) return result;
  }
  return write_packet(session, cut, packet);
}

Result copy_packets(Session& session, Cut& cut) {
  AVPacket* packet = cut.packet.get();
  while (next_packet(cut)) {
    if (cancel_requested(session)) return cancelled();
    const Result result = copy_packet(session, cut, packet);
    av_packet_unref(packet);
    if (result.outcome == Outcome::kEndReached) break;
    if (!result.goes_on()) return result;
  }
  if (Result result = settle_clock_and_write_held(session, cut); !result.goes_on()) return result;
  return write_tail(session, cut);
}

// The chapters follow the clock; a cut that copied no timed packet has
// none, and its chapters are placed from the asked start.
Result add_chapters(const Session& session, Cut& cut) {
  const int clock = cut.timing.clock_stream;
  if (clock < 0) {
    return copy_chapters(cut.media, session.start_ms, kMilliseconds, load(session.end_ms));
  }
  return copy_chapters(cut.media, cut.timing.first_pts[clock],
                       cut.media.input->streams[clock]->time_base, load(session.end_ms));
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
  // A pipe or FIFO cannot be read twice; nothing shows before the input's
  // start (and the start's seek may then rely on nothing having been read).
  const bool seekable = input->pb == nullptr || (input->pb->seekable & AVIO_SEEKABLE_NORMAL);
  const int64_t start_us = ms_to_us_saturated(session.start_ms);
  const int64_t input_start_us = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
  if (!has_subtitles(media) || !seekable || start_us <= input_start_us) return go_on();
  const int64_t seek_us = stepped_back_us(start_us, kCueLookbackMs);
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
      if (!cue) return failed("oom");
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
  if (!cut.tail.past_end_written || cut.tail.before_end == AV_NOPTS_VALUE ||
      !has_edit_list(media.output->oformat)) {
    return;
  }
  const int video = media.video_stream;
  const AVStream* in = media.input->streams[video];
  const int out_index = media.stream_map[video];
  const AVRational out_base = media.output->streams[out_index]->time_base;
  if (out_base.num != 1) return;
  // The edit starts at the video's first picture.
  const int64_t length_ticks =
      av_rescale_q(cut.tail.before_end - cut.timing.first_pts[video], in->time_base, out_base);
  AVIOInterruptCB interrupt = media.output->interrupt_callback;
  if (edit_list::end_track_at(session.out_path, &interrupt, static_cast<uint32_t>(out_index + 1),
                              length_ticks, out_base.den)) {
    // Nothing at or past the asked end shows now.
    store(session.end_ms, cut.end_bound_ms);
  }
}

// ---- The phases in order ----

Result run_cut(Session& session, Cut& cut) {
  if (Result result = open_input(session, cut.media); !result.goes_on()) return result;
  settle_session_end(session, cut);
  // Writing onto the input would truncate the file being read, whatever
  // either path's spelling.
  if (is_same_file(session.in_path, session.out_path)) return failed("output is the input");
  if (Result result = open_output(session, cut.media); !result.goes_on()) return result;
  if (Result result = allocate_copy_state(cut); !result.goes_on()) return result;
  store(session.actual_start_ms, -1);
  std::vector<Packet> cues;
  if (Result result = read_cues_before_start(session, cut, cues); !result.goes_on()) {
    return result;
  }
  if (Result result = find_start(session, cut); !result.goes_on()) return result;
  if (Result result = hold_cues(session, cut, cues); !result.goes_on()) return result;
  if (Result result = copy_packets(session, cut); !result.goes_on()) return result;
  if (Result result = add_chapters(session, cut); !result.goes_on()) return result;
  if (Result result = finish_output(cut.media); !result.goes_on()) return result;
  hide_pictures_past_end(session, cut);
  return go_on();
}

// No exception may leave the worker thread; the only calls that throw are
// the standard containers' allocations.
Result run_cut_without_throwing(Session& session, Cut& cut) noexcept {
  try {
    return run_cut(session, cut);
  } catch (...) {
    return failed("oom");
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
    result = run_cut_without_throwing(*session, cut);
    if (result.outcome == Outcome::kCancelled || result.outcome == Outcome::kFailed) {
      abandon_output(cut.media);
    }
  }  // every FFmpeg object and table of the cut is released here
  // A call stopped by the cancel fails as it can; the cut was cancelled.
  if (result.outcome == Outcome::kFailed && cancel_requested(*session))
    result = worker::cancelled();
  const bool cancelled = result.outcome == Outcome::kCancelled;
  const bool failed = result.outcome == Outcome::kFailed;
  if (cancelled || failed) remove_created(output_files, session->out_path);
  if (failed) std::snprintf(session->error, sizeof session->error, "%s", result.failure);
  if (!cancelled && !failed) {
    store(session->out_size, created_size(output_files, session->out_path));
    store(session->elapsed_ms, (av_gettime() - start_clock) / 1000);
  }
  session->state.store(final_state(result.outcome), std::memory_order_release);
}
