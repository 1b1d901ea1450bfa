// SPDX-License-Identifier: LGPL-2.1-or-later
// cut_thread: one cut as phases over the records of cut_job.h: open the
// input, settle the end, open the output, find the start, copy the packets,
// finish the output. Every phase answers with a Result, and every exit
// releases the records as Cut declares them.

#include "cut_worker.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "cut_job.h"
#include "cut_rules.h"
#include "fault_injection.h"
#include "json_text.h"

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
  cut.timing.last_dts = make_av_table<int64_t>(cut.media.output_order.size(), AV_NOPTS_VALUE);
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

// The clock's 0 in its stream's time base: the stream's first pts, or the
// first picture an exact start shows.
int64_t clock_origin(const Cut& cut, int clock_stream) {
  const int64_t exact_first = cut.exact.first_pts;
  if (exact_first != AV_NOPTS_VALUE && clock_stream == cut.media.video_stream) return exact_first;
  return cut.timing.first_pts[clock_stream];
}

// Sets the clock from the first pts of the given stream and gives every
// stream its shift, the clock in the stream's own time base.
void set_clock(Cut& cut, int clock_stream) {
  StreamTiming& timing = cut.timing;
  const AVFormatContext* input = cut.media.input.get();
  const AVRational clock_base = input->streams[clock_stream]->time_base;
  timing.clock_stream = clock_stream;
  const int64_t origin = clock_origin(cut, clock_stream);
  for (unsigned i = 0; i < cut.media.mapped_streams; ++i) {
    timing.shift[i] = av_rescale_q(origin, clock_base, input->streams[i]->time_base);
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
// audio packet still playing at 0 starts there whole; the rest are dropped.
// False when the packet is dropped.
bool place_for_start(const Cut& cut, AVPacket* packet, int input_index, const AVStream* in) {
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

Result write_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int input_index = packet->stream_index;
  const int64_t time_ms =
      input_time_ms(packet->pts, cut.media.input->streams[input_index]->time_base);
  if (!retime_for_output(cut, packet, input_index)) return go_on();
  if (time_ms > load(session.processed_ms)) store(session.processed_ms, time_ms);
  store(session.packets, load(session.packets) + 1);
  if (fault_injected(Step::write_frame)) return failed("write frame failed");
  if (const int written = av_interleaved_write_frame(cut.media.output.get(), packet); written < 0) {
    return failed("write frame failed", written);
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

// A dry run reads until it knows where the cut starts: the first video
// packet's time, or without video the clock.
bool start_known(const Session& session, const Cut& cut) {
  if (cut.media.video_stream >= 0) return load(session.actual_start_ms) >= 0;
  return clock_known(cut);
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
  if (head_decodes_past_end(cut, packet)) {
    return feed_head(session, cut, packet, writer(session, cut));
  }
  const int64_t time_ms = input_time_ms(packet->pts, stream->time_base);
  if (!note_timing(session, cut, packet, stream, time_ms)) return end_reached();
  if (cut.dry_run) return start_known(session, cut) ? end_reached() : go_on();
  if (!clock_known(cut)) return hold(session, cut, packet);
  if (!cut.held.empty()) {
    if (Result result = write_held(session, cut); !result.goes_on()) return result;
  }
  if (passes_head(cut, index)) return feed_head(session, cut, packet, writer(session, cut));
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
  if (cut.dry_run) return go_on();
  if (Result result = finish_head(session, cut, writer(session, cut)); !result.goes_on()) {
    return result;
  }
  return settle_clock_and_write_held(session, cut);
}

// The chapters follow the clock; a cut that copied no timed packet has
// none, and its chapters are placed from the asked start.
Result add_chapters(const Session& session, Cut& cut) {
  const int clock = cut.timing.clock_stream;
  if (clock < 0) {
    return copy_chapters(cut.media, session.start_ms, kMilliseconds, load(session.end_ms));
  }
  return copy_chapters(cut.media, clock_origin(cut, clock),
                       cut.media.input->streams[clock]->time_base, load(session.end_ms));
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
  settle_session_end(session, cut);
  // Writing onto the input would truncate the file being read, whatever
  // either path's spelling.
  if (is_same_file(session.in_path, session.out_path)) return failed("output is the input");
  // An exact start settles how it is made before the output exists.
  const bool exact = starts_exactly(options_of(session));
  if (cut.dry_run || exact) {
    if (Result result = plan_output(session, cut.media); !result.goes_on()) return result;
  } else if (Result result = open_output(session, cut.media); !result.goes_on()) {
    return result;
  }
  if (Result result = allocate_copy_state(cut); !result.goes_on()) return result;
  store(session.actual_start_ms, -1);
  if (Result result = find_start(session, cut); !result.goes_on()) return result;
  if (exact) {
    if (Result result = plan_exact_start(session, cut); !result.goes_on()) return result;
    if (!cut.dry_run) {
      if (Result result = open_planned_output(session, cut.media); !result.goes_on()) return result;
    }
  }
  if (Result result = copy_packets(session, cut); !result.goes_on()) return result;
  if (cut.dry_run) return go_on();
  if (Result result = add_chapters(session, cut); !result.goes_on()) return result;
  return finish_output(cut.media);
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
    return failed("oom");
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
  }  // every FFmpeg object and table of the cut is released here
  // A call stopped by the cancel fails as it can; the cut was cancelled.
  if (result.outcome == Outcome::kFailed && cancel_requested(*session))
    result = worker::cancelled();
  const bool cancelled = result.outcome == Outcome::kCancelled;
  const bool failed = result.outcome == Outcome::kFailed;
  if (cancelled || failed) remove_created(output_files, session->out_path);
  if (failed) {
    std::snprintf(session->error, sizeof session->error, "%s", result.failure);
    write_reason(*session, result);
  }
  if (!cancelled && !failed) {
    store(session->out_size, created_size(output_files, session->out_path));
    store(session->elapsed_ms, (av_gettime() - start_clock) / 1000);
  }
  session->state.store(final_state(result.outcome), std::memory_order_release);
}
