// cut_thread: set-up, packet copy loop and the three exits of one cut.

#include "cut_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "fault_injection.h"
#include "ffmpeg_holders.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

namespace {

constexpr AVRational kMilliseconds = {1, 1000};
constexpr AVRational kMicroseconds = {1, 1000000};
// Packets held while looking for the first video packet after the seek.
constexpr size_t kLookaheadPackets = 1024;
// First step back, in milliseconds, when looking for an earlier key frame.
constexpr int64_t kFirstStepBackMs = 1000;

enum class Outcome { done, cancelled, failed };

struct Ending {
  Outcome outcome = Outcome::done;
  const char* error = nullptr;
  bool delete_output = false;
};

bool is_attached_picture(const AVStream* stream) {
  return stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
}

bool is_moving_video(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_attached_picture(stream);
}

bool is_copied_type(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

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

// Where the copy restarts when the seek did not land on a video key frame.
struct KeyframeStart {
  int64_t pts = AV_NOPTS_VALUE;  // in the video stream's time base
  int64_t dts = AV_NOPTS_VALUE;
  int size = 0;
  int64_t pos = -1;     // byte position, -1 when unknown
  int64_t seek_us = 0;  // timestamp seek from which it was read
};

class CutJob {
 public:
  CutJob(Session& session, int64_t start_clock) : session_(session), start_clock_(start_clock) {}

  // Sets up, copies and closes; every FFmpeg object still held is released
  // when the job is destroyed.
  Ending run();

 private:
  enum class Turn { next, finish, cancel, fail };

  const char* set_up();
  const char* open_input();
  void settle_end();
  const char* create_output();
  const char* add_streams();
  const char* open_output_file();
  const char* seek_to_start();
  void choose_video_stream();

  Turn start_on_keyframe();
  Turn look_ahead_to_video(bool* lands_on_keyframe, int64_t* landing_pts);
  bool starts_by_start(const AVPacket* packet) const;
  Turn find_keyframe_before_start(KeyframeStart* found);
  Turn scan_for_keyframe(int64_t seek_us, bool from_input_start, KeyframeStart* found);
  bool restart_at(const KeyframeStart& start);

  Turn copy_packets();
  bool next_packet();
  bool cancel_requested() const { return session_.cancel.load(std::memory_order_relaxed); }
  Turn copy_packet(AVPacket* packet);
  bool before_keyframe_start(AVPacket* packet, const AVStream* stream);
  bool is_scanned_keyframe(const AVPacket* packet) const;
  bool waits_for_video_offset(const AVStream* stream) const;
  int64_t shift_for(int input_index, const AVStream* stream) const;
  Turn write_packet(AVPacket* packet, int input_index, int64_t shift, int64_t input_time_ms);
  bool clip_subtitle_start(AVPacket* packet) const;
  void make_dts_increase(AVPacket* packet);
  Turn write_waiting_subtitles();

  Ending finish();
  Ending fail(const char* text);

  int64_t input_time_ms(int64_t pts, const AVStream* stream) const {
    return pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts, stream->time_base, kMilliseconds);
  }

  Session& session_;
  const int64_t start_clock_;
  bool output_opened_ = false;
  // Released in reverse order of declaration: packets, first_pts_, the
  // output, the input, stream_map_.
  AvTable<int32_t> stream_map_;
  InputContext input_;
  OutputContext output_;
  AvTable<int64_t> last_dts_;
  AvTable<int64_t> first_pts_;
  Packet packet_;
  std::vector<Packet> lookahead_;
  size_t lookahead_next_ = 0;
  std::vector<Packet> waiting_subtitles_;

  unsigned mapped_streams_ = 0;  // input streams when the output was set up
  int64_t end_bound_ms_ = 0;     // 0 or less: copy to the end of the input
  int video_stream_ = -1;        // first moving-picture input stream, or -1
  bool accepts_equal_dts_ = false;
  const char* failure_ = nullptr;  // the text of a Turn::fail
  // Set when the copy restarted at a key frame found by scanning back.
  KeyframeStart keyframe_;
  int64_t keyframe_pts_ = AV_NOPTS_VALUE;
  bool keyframe_written_ = false;
};

Ending CutJob::run() {
  if (const char* error = set_up()) return fail(error);
  const Turn turn = copy_packets();
  switch (turn) {
    case Turn::cancel:
      return {Outcome::cancelled, nullptr, true};
    case Turn::fail:
      return fail(failure_);
    default:
      return finish();
  }
}

const char* CutJob::set_up() {
  if (const char* error = open_input()) return error;
  settle_end();
  // Writing onto the input would truncate the file being read.
  if (is_same_file(session_.in_path, session_.out_path)) return "output is the input";
  if (const char* error = create_output()) return error;
  stream_map_ = make_av_table<int32_t>(input_->nb_streams, -1);
  if (fault_injected(Step::alloc) || !stream_map_) return "oom";
  mapped_streams_ = input_->nb_streams;
  if (const char* error = add_streams()) return error;
  if (const char* error = open_output_file()) return error;
  if (fault_injected(Step::header) || avformat_write_header(output_.get(), nullptr) < 0) {
    return "cannot write header";
  }
  if (const char* error = seek_to_start()) return error;
  first_pts_ = make_av_table<int64_t>(mapped_streams_, AV_NOPTS_VALUE);
  last_dts_ = make_av_table<int64_t>(output_->nb_streams, AV_NOPTS_VALUE);
  packet_.reset(av_packet_alloc());
  if (fault_injected(Step::alloc) || !first_pts_ || !last_dts_ || !packet_) return "oom";
  store(session_.actual_start_ms, -1);
  return nullptr;
}

const char* CutJob::open_input() {
  int error = 0;
  input_ = open_input_file(session_.in_path, &error);
  if (fault_injected(Step::open_input) || !input_) return "cannot open input";
  if (fault_injected(Step::stream_info) || avformat_find_stream_info(input_.get(), nullptr) < 0) {
    return "no stream info";
  }
  return nullptr;
}

// Settles the end on the input's own timestamp scale, which starts at the
// input's start time: an end at or past the input's end means "to the end"
// and copies everything, so a duration that is a little short loses nothing.
void CutJob::settle_end() {
  const int64_t requested = load(session_.end_ms);
  if (input_->duration == AV_NOPTS_VALUE) {
    store(session_.total_ms, 0);
    if (requested < 0) store(session_.end_ms, 0);
    end_bound_ms_ = requested < 0 ? 0 : requested;
    return;
  }
  const int64_t total_ms = input_->duration / 1000;
  const int64_t start_ms = input_->start_time == AV_NOPTS_VALUE
                               ? 0
                               : av_rescale_q(input_->start_time, kMicroseconds, kMilliseconds);
  const int64_t input_end_ms = start_ms + total_ms;
  store(session_.total_ms, total_ms);
  if (requested < 0 || (input_->duration >= 1000 && requested >= input_end_ms)) {
    store(session_.end_ms, input_end_ms);
    end_bound_ms_ = 0;
    return;
  }
  end_bound_ms_ = requested;
}

const char* CutJob::create_output() {
  AVFormatContext* context = nullptr;
  // The return code is not needed: a context exists exactly when it worked.
  avformat_alloc_output_context2(&context, nullptr, nullptr, session_.out_path);
  output_.reset(context);
  if (fault_injected(Step::output_context) || !output_) return "cannot create output context";
  accepts_equal_dts_ = output_->oformat->flags & AVFMT_TS_NONSTRICT;
  return nullptr;
}

// One output stream per video, audio and subtitle stream, in input order;
// other streams are dropped. The muxer chooses its own codec tags.
const char* CutJob::add_streams() {
  for (unsigned i = 0; i < mapped_streams_; ++i) {
    const AVStream* in = input_->streams[i];
    if (!is_copied_type(in->codecpar->codec_type)) continue;
    AVStream* out = avformat_new_stream(output_.get(), nullptr);
    if (fault_injected(Step::new_stream) || out == nullptr) return "cannot add stream";
    if (fault_injected(Step::codec_params) ||
        avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      return "cannot copy codec params";
    }
    out->codecpar->codec_tag = 0;
    stream_map_[i] = out->index;
  }
  choose_video_stream();
  return nullptr;
}

void CutJob::choose_video_stream() {
  for (unsigned i = 0; i < mapped_streams_ && video_stream_ < 0; ++i) {
    if (stream_map_[i] >= 0 && is_moving_video(input_->streams[i])) video_stream_ = i;
  }
}

const char* CutJob::open_output_file() {
  if (output_->oformat->flags & AVFMT_NOFILE) return nullptr;
  if (fault_injected(Step::output_open) ||
      avio_open(&output_->pb, session_.out_path, AVIO_FLAG_WRITE) < 0) {
    return "cannot open output file";
  }
  output_opened_ = true;
  return nullptr;
}

const char* CutJob::seek_to_start() {
  const int64_t start_us = av_rescale_q(session_.start_ms, kMilliseconds, kMicroseconds);
  if (fault_injected(Step::seek) ||
      av_seek_frame(input_.get(), -1, start_us, AVSEEK_FLAG_BACKWARD) < 0) {
    return "seek failed";
  }
  return nullptr;
}

// Some demuxers (MPEG-TS, MPEG-PS) seek to any packet at or before the
// target, not to a key frame. Then the copy restarts at the last video key
// frame at or before the start, so the output begins with a picture that can
// be decoded. Inputs whose seek lands on a key frame read nothing extra.
CutJob::Turn CutJob::start_on_keyframe() {
  if (video_stream_ < 0) return Turn::next;
  bool lands_on_keyframe = true;
  int64_t landing_pts = AV_NOPTS_VALUE;
  if (Turn turn = look_ahead_to_video(&lands_on_keyframe, &landing_pts); turn != Turn::next) {
    return turn;
  }
  if (lands_on_keyframe) return Turn::next;
  lookahead_.clear();
  lookahead_next_ = 0;
  KeyframeStart start;
  if (Turn turn = find_keyframe_before_start(&start); turn != Turn::next) return turn;
  // The seek's own key frame after the start is the first of the stream
  // when nothing earlier was found; then the seek point stands.
  const bool found_earlier = start.pts != AV_NOPTS_VALUE && start.pts != landing_pts;
  if (found_earlier && restart_at(start)) {
    keyframe_ = start;
    keyframe_pts_ = start.pts;
    return Turn::next;
  }
  // No key frame to be found: copy from the seek point, as it landed.
  failure_ = seek_to_start();
  return failure_ ? Turn::fail : Turn::next;
}

// Reads up to the first packet of the video stream, holding every packet
// read so that the copy loop sees them in order. The seek landed well when
// that packet is a key frame shown at or before the start: some demuxers
// seek by decode time and land on a key frame that is shown after it.
CutJob::Turn CutJob::look_ahead_to_video(bool* lands_on_keyframe, int64_t* landing_pts) {
  while (lookahead_.size() < kLookaheadPackets) {
    Packet packet(av_packet_alloc());
    if (!packet) return Turn::next;
    if (av_read_frame(input_.get(), packet.get()) < 0) return Turn::next;
    if (cancel_requested()) return Turn::cancel;
    const bool is_video = packet->stream_index == video_stream_;
    if (is_video) {
      *lands_on_keyframe = starts_by_start(packet.get());
      if (packet->flags & AV_PKT_FLAG_KEY) *landing_pts = packet->pts;
    }
    lookahead_.push_back(std::move(packet));
    if (is_video) return Turn::next;
  }
  return Turn::next;
}

bool CutJob::starts_by_start(const AVPacket* packet) const {
  return (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE &&
         av_compare_ts(packet->pts, input_->streams[video_stream_]->time_base, session_.start_ms,
                       kMilliseconds) <= 0;
}

// Steps back from the start by growing amounts, down to the input's start,
// until a key frame at or before the start is found. From the input's start
// the first key frame of the stream is taken if none precedes the start.
CutJob::Turn CutJob::find_keyframe_before_start(KeyframeStart* found) {
  const int64_t input_start_us = input_->start_time == AV_NOPTS_VALUE ? 0 : input_->start_time;
  // The first video frame decodes before the input's start time (which is
  // its first shown time), and a seek by decode time to that start lands
  // past it; a target a step earlier lands on it.
  const int64_t before_input_us =
      input_start_us - av_rescale_q(kFirstStepBackMs, kMilliseconds, kMicroseconds);
  for (int64_t step_ms = kFirstStepBackMs;; step_ms *= 2) {
    int64_t seek_us = av_rescale_q(session_.start_ms - step_ms, kMilliseconds, kMicroseconds);
    const bool from_input_start = seek_us <= input_start_us;
    if (from_input_start) seek_us = std::min(seek_us, before_input_us);
    if (Turn turn = scan_for_keyframe(seek_us, from_input_start, found); turn != Turn::next) {
      return turn;
    }
    if (found->pts != AV_NOPTS_VALUE || from_input_start) return Turn::next;
  }
}

CutJob::Turn CutJob::scan_for_keyframe(int64_t seek_us, bool from_input_start,
                                       KeyframeStart* found) {
  if (av_seek_frame(input_.get(), -1, seek_us, AVSEEK_FLAG_BACKWARD) < 0) return Turn::next;
  const AVStream* video = input_->streams[video_stream_];
  const int64_t start_pts = av_rescale_q(session_.start_ms, kMilliseconds, video->time_base);
  AVPacket* packet = packet_.get();
  while (av_read_frame(input_.get(), packet) >= 0) {
    if (cancel_requested()) return Turn::cancel;
    if (packet->stream_index != video_stream_) {
      av_packet_unref(packet);
      continue;
    }
    const bool is_key = (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE;
    const bool before_start = packet->pts <= start_pts;
    if (is_key && (before_start || (from_input_start && found->pts == AV_NOPTS_VALUE))) {
      *found = {packet->pts, packet->dts, packet->size, packet->pos, seek_us};
    }
    // Once a packet decodes after the start, no later one can show before it.
    const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const bool past_start = order != AV_NOPTS_VALUE && order > start_pts;
    av_packet_unref(packet);
    if (past_start && found->pts != AV_NOPTS_VALUE) break;
    if (past_start && !from_input_start) break;
  }
  return Turn::next;
}

bool CutJob::restart_at(const KeyframeStart& start) {
  const bool byte_seekable = !(input_->iformat->flags & AVFMT_NO_BYTE_SEEK);
  if (start.pos >= 0 && byte_seekable &&
      av_seek_frame(input_.get(), video_stream_, start.pos, AVSEEK_FLAG_BYTE) >= 0) {
    return true;
  }
  return av_seek_frame(input_.get(), -1, start.seek_us, AVSEEK_FLAG_BACKWARD) >= 0;
}

CutJob::Turn CutJob::copy_packets() {
  if (Turn turn = start_on_keyframe(); turn != Turn::next) return turn;
  AVPacket* packet = packet_.get();
  while (next_packet()) {
    if (cancel_requested()) return Turn::cancel;
    const Turn turn = copy_packet(packet);
    av_packet_unref(packet);
    if (turn == Turn::finish) break;
    if (turn != Turn::next) return turn;
  }
  const Turn turn = write_waiting_subtitles();
  return turn == Turn::next ? Turn::finish : turn;
}

bool CutJob::next_packet() {
  if (lookahead_next_ < lookahead_.size()) {
    av_packet_move_ref(packet_.get(), lookahead_[lookahead_next_].get());
    lookahead_[lookahead_next_++].reset();
    return true;
  }
  return av_read_frame(input_.get(), packet_.get()) >= 0;
}

CutJob::Turn CutJob::copy_packet(AVPacket* packet) {
  const int index = packet->stream_index;
  if (index < 0 || static_cast<unsigned>(index) >= mapped_streams_ || stream_map_[index] < 0) {
    return Turn::next;
  }
  const AVStream* stream = input_->streams[index];
  if (keyframe_pts_ != AV_NOPTS_VALUE && before_keyframe_start(packet, stream)) return Turn::next;
  const int64_t time_ms = input_time_ms(packet->pts, stream);
  if (packet->pts != AV_NOPTS_VALUE) {
    const bool past_end = time_ms >= 0 && end_bound_ms_ > 0 && time_ms >= end_bound_ms_;
    // Moving pictures end a cut; without them, any stream but a still does.
    const bool ends_cut =
        video_stream_ >= 0 ? is_moving_video(stream) : !is_attached_picture(stream);
    if (past_end && ends_cut) return Turn::finish;
    if (first_pts_[index] == AV_NOPTS_VALUE) {
      first_pts_[index] = packet->pts;
      if (!past_end && is_moving_video(stream) && load(session_.actual_start_ms) < 0) {
        store(session_.actual_start_ms, time_ms);
      }
    }
  }
  if (waits_for_video_offset(stream)) {
    Packet held(av_packet_clone(packet));
    if (held) waiting_subtitles_.push_back(std::move(held));
    return Turn::next;
  }
  const Turn turn = write_packet(packet, index, shift_for(index, stream), time_ms);
  if (turn == Turn::next && index == video_stream_ && !waiting_subtitles_.empty()) {
    return write_waiting_subtitles();
  }
  return turn;
}

// After a restart at a scanned key frame: video before the key frame cannot
// be decoded, and other streams start with it so that they stay in sync.
bool CutJob::before_keyframe_start(AVPacket* packet, const AVStream* stream) {
  const AVStream* video = input_->streams[video_stream_];
  if (packet->stream_index == video_stream_ && !keyframe_written_) {
    if (is_scanned_keyframe(packet)) {
      // A byte seek can leave the demuxer without the frame's timestamps
      // (MPEG-PS); they are the ones read when the key frame was found.
      packet->pts = keyframe_.pts;
      packet->dts = keyframe_.dts;
    } else {
      const bool is_later_keyframe = (packet->flags & AV_PKT_FLAG_KEY) &&
                                     packet->pts != AV_NOPTS_VALUE && packet->pts >= keyframe_pts_;
      if (!is_later_keyframe) return true;
    }
    keyframe_written_ = true;
    return false;
  }
  return packet->pts != AV_NOPTS_VALUE &&
         av_compare_ts(packet->pts, stream->time_base, keyframe_pts_, video->time_base) < 0;
}

// The key frame the scan found: same size, and the same pts unless the
// demuxer lost it.
bool CutJob::is_scanned_keyframe(const AVPacket* packet) const {
  return (packet->flags & AV_PKT_FLAG_KEY) && packet->size == keyframe_.size &&
         (packet->pts == AV_NOPTS_VALUE || packet->pts == keyframe_.pts);
}

// Sparse subtitle streams follow the picture's shift rather than their own
// first cue, so they need the first video packet's pts first.
bool CutJob::waits_for_video_offset(const AVStream* stream) const {
  return video_stream_ >= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE &&
         first_pts_[video_stream_] == AV_NOPTS_VALUE;
}

int64_t CutJob::shift_for(int input_index, const AVStream* stream) const {
  if (video_stream_ >= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE &&
      first_pts_[video_stream_] != AV_NOPTS_VALUE) {
    const AVStream* video = input_->streams[video_stream_];
    return av_rescale_q(first_pts_[video_stream_], video->time_base, stream->time_base);
  }
  return first_pts_[input_index];
}

CutJob::Turn CutJob::write_packet(AVPacket* packet, int input_index, int64_t shift,
                                  int64_t input_time_ms) {
  const AVStream* in = input_->streams[input_index];
  if (shift != AV_NOPTS_VALUE) {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
  }
  if (in->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && !clip_subtitle_start(packet)) {
    return Turn::next;
  }
  const int out_index = stream_map_[input_index];
  const AVRational out_base = output_->streams[out_index]->time_base;
  // Rescaling between equal time bases is exact and leaves every field as
  // it is; most cuts keep their time bases, so skip the per-packet divisions.
  if (in->time_base.num != out_base.num || in->time_base.den != out_base.den) {
    av_packet_rescale_ts(packet, in->time_base, out_base);
  }
  packet->pos = -1;
  packet->stream_index = out_index;
  make_dts_increase(packet);
  if (input_time_ms > load(session_.processed_ms)) store(session_.processed_ms, input_time_ms);
  store(session_.packets, load(session_.packets) + 1);
  if (fault_injected(Step::write_frame) || av_interleaved_write_frame(output_.get(), packet) < 0) {
    failure_ = "write frame failed";
    return Turn::fail;
  }
  return Turn::next;
}

// A cue that starts before the cut starts at 0, shortened by as much; one
// that has ended by then is dropped. False when the packet is dropped.
bool CutJob::clip_subtitle_start(AVPacket* packet) const {
  if (packet->pts == AV_NOPTS_VALUE || packet->pts >= 0) return true;
  const int64_t end = packet->pts + packet->duration;
  if (packet->duration <= 0 || end <= 0) return false;
  packet->duration = end;
  packet->pts = 0;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts = 0;
  return true;
}

// Muxers refuse a dts that does not increase (or, for some, decreases) and a
// pts below its dts; a single glitch in a joined or damaged file would fail
// the whole cut. Well-formed input passes unchanged.
void CutJob::make_dts_increase(AVPacket* packet) {
  int64_t& last = last_dts_[packet->stream_index];
  if (packet->dts == AV_NOPTS_VALUE) return;
  const AVMediaType type = output_->streams[packet->stream_index]->codecpar->codec_type;
  const bool equal_allowed =
      accepts_equal_dts_ || type == AVMEDIA_TYPE_SUBTITLE || type == AVMEDIA_TYPE_DATA;
  if (last != AV_NOPTS_VALUE && (packet->dts < last || (packet->dts == last && !equal_allowed))) {
    packet->dts = last + 1;
  }
  if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
  last = packet->dts;
}

// Writes the subtitle packets that waited for the video's shift; when no
// video packet came at all, each follows its own first cue instead.
CutJob::Turn CutJob::write_waiting_subtitles() {
  std::vector<Packet> waiting = std::move(waiting_subtitles_);
  waiting_subtitles_.clear();
  for (Packet& held : waiting) {
    const int index = held->stream_index;
    const AVStream* stream = input_->streams[index];
    const int64_t time_ms = input_time_ms(held->pts, stream);
    if (write_packet(held.get(), index, shift_for(index, stream), time_ms) != Turn::next) {
      return Turn::fail;
    }
  }
  return Turn::next;
}

Ending CutJob::finish() {
  first_pts_.reset();
  const int trailer = av_write_trailer(output_.get());
  int closed = 0;
  if (output_opened_) {
    closed = output_->pb->error;
    const int close_result = avio_closep(&output_->pb);
    if (closed >= 0) closed = close_result;
  }
  // A trailer that did not reach the disk leaves a file players cannot read.
  if (fault_injected(Step::trailer) || trailer < 0 || closed < 0) {
    return fail("cannot write trailer");
  }
  store(session_.out_size, file_size(session_.out_path));
  store(session_.elapsed_ms, (av_gettime() - start_clock_) / 1000);
  input_.reset();
  output_.reset();
  stream_map_.reset();
  return {Outcome::done, nullptr, false};
}

Ending CutJob::fail(const char* text) {
  packet_.reset();
  first_pts_.reset();
  output_.reset();
  input_.reset();
  stream_map_.reset();
  return {Outcome::failed, text, output_opened_};
}

int final_state(Outcome outcome) {
  switch (outcome) {
    case Outcome::done:
      return VIDEOCUT_DONE;
    case Outcome::cancelled:
      return VIDEOCUT_CANCELLED;
    default:
      return VIDEOCUT_FAILED;
  }
}

}  // namespace

void cut_thread(Session* session) {
  session->state.store(VIDEOCUT_RUNNING, std::memory_order_release);
  const int64_t start_clock = av_gettime();
  Ending ending;
  {
    CutJob job(*session, start_clock);
    ending = job.run();
  }  // every FFmpeg object and table of the cut is released here
  if (ending.delete_output) std::remove(session->out_path);
  if (ending.error) std::snprintf(session->error, sizeof session->error, "%s", ending.error);
  session->state.store(final_state(ending.outcome), std::memory_order_release);
}
