// cut_thread: one cut as phases over the records of cut_job.h: open the
// input, settle the end, open the output, find the start, copy the packets,
// finish the output. Every phase answers with a Result, and every exit
// releases the records as Cut declares them.

#include "cut_worker.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "cut_job.h"
#include "cut_rules.h"
#include "fault_injection.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

namespace worker {
namespace {

bool is_same_file(const char* a, const char* b) {
  struct stat first, second;
  if (stat(a, &first) != 0 || stat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int64_t file_size(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  int64_t size = 0;
  if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
  std::fclose(file);
  return size < 0 ? 0 : size;
}

void settle_session_end(Session& session, Cut& cut) {
  const AVFormatContext* input = cut.media.input.get();
  const SettledEnd end = settle_end(input->duration, input->start_time, load(session.end_ms));
  store(session.total_ms, end.total_ms);
  store(session.end_ms, end.reported_end_ms);
  cut.end_bound_ms = end.end_bound_ms;
}

Result allocate_copy_state(Cut& cut) {
  cut.timing.first_pts = make_av_table<int64_t>(cut.media.mapped_streams, AV_NOPTS_VALUE);
  cut.timing.last_dts = make_av_table<int64_t>(cut.media.output->nb_streams, AV_NOPTS_VALUE);
  cut.packet.reset(av_packet_alloc());
  if (fault_injected(Step::alloc) || !cut.timing.first_pts || !cut.timing.last_dts || !cut.packet) {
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

// Whether the packet comes before the restart key frame: the video up to
// that key frame cannot be decoded, and every stream, the video's leading
// pictures included, starts with it so that they stay in sync.
bool drop_before_restart(Cut& cut, AVPacket* packet, const AVStream* stream) {
  const KeyframeStart& keyframe = *cut.start.restart;
  const CutMedia& media = cut.media;
  if (packet->stream_index == media.video_stream && !cut.start.restart_written) {
    switch (restart_video(packet->flags, packet->size, packet->pts, keyframe.size, keyframe.pts)) {
      case RestartVideo::kDrop:
        return true;
      case RestartVideo::kTakeScannedStamps:
        packet->pts = keyframe.pts;
        packet->dts = keyframe.dts;
        break;
      case RestartVideo::kStart:
        break;
    }
    cut.start.restart_written = true;
    return false;
  }
  return starts_before_keyframe(packet->pts, stream->time_base, keyframe.pts,
                                media.input->streams[media.video_stream]->time_base);
}

// Sparse subtitle streams follow the picture's shift rather than their own
// first cue, so they need the first video packet's pts first.
bool waits_for_video_shift(const Cut& cut, const AVStream* stream) {
  const int video = cut.media.video_stream;
  return video >= 0 && is_subtitle(stream) && cut.timing.first_pts[video] == AV_NOPTS_VALUE;
}

int64_t shift_for(const Cut& cut, int input_index, const AVStream* stream) {
  const int video = cut.media.video_stream;
  if (video >= 0 && is_subtitle(stream) && cut.timing.first_pts[video] != AV_NOPTS_VALUE) {
    return av_rescale_q(cut.timing.first_pts[video], cut.media.input->streams[video]->time_base,
                        stream->time_base);
  }
  return cut.timing.first_pts[input_index];
}

// Records the stream's first pts, and the cut's actual start with the first
// video packet; false when the packet ends the cut.
bool note_timing(Session& session, Cut& cut, const AVPacket* packet, const AVStream* stream,
                 int64_t time_ms) {
  if (packet->pts == AV_NOPTS_VALUE) return true;
  const bool past_end = is_past_end(time_ms, cut.end_bound_ms);
  if (past_end &&
      ends_cut(cut.media.video_stream >= 0, is_moving_video(stream), is_attached_picture(stream))) {
    return false;
  }
  int64_t& first_pts = cut.timing.first_pts[packet->stream_index];
  if (first_pts != AV_NOPTS_VALUE) return true;
  first_pts = packet->pts;
  if (!past_end && is_moving_video(stream) && load(session.actual_start_ms) < 0) {
    store(session.actual_start_ms, time_ms);
  }
  return true;
}

// Shifts, clips, rescales and repairs the packet's timestamps for its output
// stream; false when a subtitle cue is dropped.
bool retime_for_output(Cut& cut, AVPacket* packet, int input_index, int64_t shift) {
  const AVStream* in = cut.media.input->streams[input_index];
  packet->pts = shifted(packet->pts, shift);
  packet->dts = shifted(packet->dts, shift);
  if (is_subtitle(in)) {
    const std::optional<CueTiming> cue = clipped_cue({packet->pts, packet->dts, packet->duration});
    if (!cue) return false;
    packet->pts = cue->pts;
    packet->dts = cue->dts;
    packet->duration = cue->duration;
  }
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

Result write_packet(Session& session, Cut& cut, AVPacket* packet, int input_index,
                    int64_t time_ms) {
  const AVStream* in = cut.media.input->streams[input_index];
  if (!retime_for_output(cut, packet, input_index, shift_for(cut, input_index, in))) {
    return go_on();
  }
  if (time_ms > load(session.processed_ms)) store(session.processed_ms, time_ms);
  store(session.packets, load(session.packets) + 1);
  if (fault_injected(Step::write_frame) ||
      av_interleaved_write_frame(cut.media.output.get(), packet) < 0) {
    return failed("write frame failed");
  }
  return go_on();
}

// Writes the subtitle packets that waited for the video's shift; when no
// video packet came at all, each follows its own first cue instead.
Result write_waiting_subtitles(Session& session, Cut& cut) {
  std::vector<Packet> waiting = std::move(cut.waiting_subtitles);
  cut.waiting_subtitles.clear();
  for (Packet& held : waiting) {
    const int index = held->stream_index;
    const int64_t time_ms = input_time_ms(held->pts, cut.media.input->streams[index]->time_base);
    if (Result result = write_packet(session, cut, held.get(), index, time_ms); !result.goes_on()) {
      return result;
    }
  }
  return go_on();
}

Result hold_subtitle(Cut& cut, const AVPacket* packet) {
  Packet held(av_packet_clone(packet));
  if (!held) return failed("oom");
  cut.waiting_subtitles.push_back(std::move(held));
  return go_on();
}

Result copy_packet(Session& session, Cut& cut, AVPacket* packet) {
  const int index = packet->stream_index;
  const CutMedia& media = cut.media;
  if (index < 0 || static_cast<unsigned>(index) >= media.mapped_streams ||
      media.stream_map[index] < 0) {
    return go_on();
  }
  const AVStream* stream = media.input->streams[index];
  if (cut.start.restart && drop_before_restart(cut, packet, stream)) return go_on();
  const int64_t time_ms = input_time_ms(packet->pts, stream->time_base);
  if (!note_timing(session, cut, packet, stream, time_ms)) return end_reached();
  if (waits_for_video_shift(cut, stream)) return hold_subtitle(cut, packet);
  if (Result result = write_packet(session, cut, packet, index, time_ms); !result.goes_on()) {
    return result;
  }
  if (index == media.video_stream && !cut.waiting_subtitles.empty()) {
    return write_waiting_subtitles(session, cut);
  }
  return go_on();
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
  return write_waiting_subtitles(session, cut);
}

// ---- The phases in order ----

Result run_cut(Session& session, Cut& cut) {
  if (Result result = open_input(session, cut.media); !result.goes_on()) return result;
  settle_session_end(session, cut);
  // Writing onto the input would truncate the file being read.
  if (is_same_file(session.in_path, session.out_path)) return failed("output is the input");
  if (Result result = open_output(session, cut.media); !result.goes_on()) return result;
  if (Result result = allocate_copy_state(cut); !result.goes_on()) return result;
  store(session.actual_start_ms, -1);
  if (Result result = find_start(session, cut); !result.goes_on()) return result;
  if (Result result = copy_packets(session, cut); !result.goes_on()) return result;
  return finish_output(cut.media);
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
  bool output_opened = false;
  {
    Cut cut;
    result = run_cut_without_throwing(*session, cut);
    output_opened = cut.media.output_opened;
  }  // every FFmpeg object and table of the cut is released here
  const bool cancelled = result.outcome == Outcome::kCancelled;
  const bool failed = result.outcome == Outcome::kFailed;
  if (cancelled || (failed && output_opened)) std::remove(session->out_path);
  if (failed) std::snprintf(session->error, sizeof session->error, "%s", result.failure);
  if (!cancelled && !failed) {
    store(session->out_size, file_size(session->out_path));
    store(session->elapsed_ms, (av_gettime() - start_clock) / 1000);
  }
  session->state.store(final_state(result.outcome), std::memory_order_release);
}
