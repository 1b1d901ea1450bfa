// SPDX-License-Identifier: LGPL-2.1-or-later
// Exact starts: the first picture shown is the first at or after the start.
// On a key frame that is a plain copy; between key frames the pictures
// before the start are either hidden by the container's edit list (copied,
// with negative timestamps) or left out, the pictures from the start up to
// the next clean entry point being decoded and encoded anew, and the copy
// taking over there, all in one pass of the muxer.

#include <string>
#include <utility>

#include "cut_job.h"
#include "cut_rules.h"
#include "hevc_units.h"

extern "C" {
#include <libavutil/error.h>
}

namespace worker {
namespace {

// Packets read ahead at most while looking for the first picture shown
// from the start: a group of pictures, however long, in number and bytes.
constexpr size_t kScanPackets = 16384;
constexpr int64_t kScanBytes = int64_t{256} << 20;

void report_mode(Session& session, Cut& cut, StartMode mode) {
  cut.exact.mode = mode;
  session.start_mode.store(static_cast<int32_t>(mode), std::memory_order_relaxed);
}

// The key frame the copy starts at as find_start left it: the one it
// restarted at, or the first video packet read after the seek.
struct KeyframeFound {
  int64_t pts = AV_NOPTS_VALUE;
  int size = 0;
  bool in_lookahead = false;  // it is among the packets read ahead
};

KeyframeFound keyframe_found(const Cut& cut) {
  if (cut.start.restart) return {cut.start.restart->pts, cut.start.restart->size, false};
  for (const Packet& packet : cut.start.lookahead) {
    if (packet && packet->stream_index == cut.media.video_stream) {
      return {packet->pts, packet->size, true};
    }
  }
  return {};
}

// The first picture shown from the start, as read.
struct FirstPicture {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  int size = 0;
  bool key = false;
};

// Follows the video packets from the key frame on and keeps the one shown
// first at or after the start.
class FirstPictureSearch {
 public:
  FirstPictureSearch(const Session& session, const Cut& cut, KeyframeFound keyframe)
      : video_(cut.media.video_stream),
        base_(cut.media.input->streams[video_]->time_base),
        start_ms_(session.start_ms),
        end_ms_(cut.end_bound_ms),
        keyframe_(keyframe),
        from_keyframe_(false) {}

  // True once no later packet can show earlier than the one found.
  bool settled_by(const AVPacket* packet) {
    if (packet->stream_index != video_) return false;
    int64_t pts = packet->pts;
    if (!from_keyframe_) {
      const bool key = packet->flags & AV_PKT_FLAG_KEY;
      const bool same =
          pts == keyframe_.pts || (pts == AV_NOPTS_VALUE && packet->size == keyframe_.size);
      if (!key || !same) return false;
      from_keyframe_ = true;
      pts = keyframe_.pts;
    }
    const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
    if (first_picture_settled(order, found_.pts)) return true;
    if (order != AV_NOPTS_VALUE && is_past_end(input_time_ms(order, base_), end_ms_)) return true;
    if (shown_from_start(pts, base_, start_ms_) &&
        (found_.pts == AV_NOPTS_VALUE || pts < found_.pts)) {
      found_ = {pts, packet->dts, packet->size, (packet->flags & AV_PKT_FLAG_KEY) != 0};
    }
    return false;
  }

  const FirstPicture& found() const { return found_; }

 private:
  int video_;
  AVRational base_;
  int64_t start_ms_;
  int64_t end_ms_;
  KeyframeFound keyframe_;
  bool from_keyframe_;
  FirstPicture found_;
};

// Reads on into the look-ahead until the first picture is settled, the
// input ends or the bounds are reached.
Result find_first_picture(const Session& session, Cut& cut, KeyframeFound keyframe,
                          FirstPicture* first) {
  FirstPictureSearch search(session, cut, keyframe);
  StartPoint& start = cut.start;
  int64_t bytes = 0;
  for (size_t i = start.lookahead_next; i < start.lookahead.size(); ++i) {
    bytes += start.lookahead[i]->size;
    if (search.settled_by(start.lookahead[i].get())) {
      *first = search.found();
      return go_on();
    }
  }
  while (start.lookahead.size() < kScanPackets && bytes < kScanBytes) {
    Packet packet(av_packet_alloc());
    if (!packet) return failed(VIDEOCUT_ERROR_OOM);
    if (av_read_frame(cut.media.input.get(), packet.get()) < 0) break;
    if (cancel_requested(session)) return cancelled();
    bytes += packet->size;
    const bool settled = search.settled_by(packet.get());
    start.lookahead.push_back(std::move(packet));
    if (settled) break;
  }
  *first = search.found();
  return go_on();
}

// The modes that work without an encoder, for the failure's reason.
std::string without_encoder_reason(const std::string& reason) {
  return reason + "; \"exact\":\"hide\" into MP4/MOV or \"start\":\"keyframe\" would work";
}

std::string without_encoder_reason(const char* missing, const char* codec) {
  return without_encoder_reason(
      missing != nullptr ? std::string("this FFmpeg has no ") + missing + " encoder for " + codec
                         : std::string("exact starts are not encoded for ") + codec);
}

// An encoded start fails at once, before anything is read or written, when
// the head cannot be encoded.
Result check_encoder(const CutMedia& media) {
  const AVCodecParameters* par = media.input->streams[media.video_stream]->codecpar;
  const char* name = head_encoder_name(par->codec_id);
  const char* codec = avcodec_get_name(par->codec_id);
  if (name == nullptr)
    return failed_because(VIDEOCUT_ERROR_NO_ENCODER, without_encoder_reason(nullptr, codec));
  if (const char* refused = head_refused_for(par); refused != nullptr) {
    return failed_because(VIDEOCUT_ERROR_NO_ENCODER, without_encoder_reason(refused));
  }
  if (avcodec_find_encoder_by_name(name) == nullptr) {
    return failed_because(VIDEOCUT_ERROR_NO_ENCODER, without_encoder_reason(name, codec));
  }
  return go_on();
}

// Key frames without a presentation time (AVI with B-frames) say nothing
// of which picture is shown at the start: a start after the input's own
// fails rather than claim an exact copy from the key frame.
Result check_untimed_keyframe(const Session& session, const CutMedia& media,
                              const KeyframeFound& keyframe) {
  if (keyframe.pts != AV_NOPTS_VALUE || session.start_ms <= file_start_ms(media.input.get())) {
    return go_on();
  }
  const char* refused = head_refused_for(media.input->streams[media.video_stream]->codecpar);
  const std::string untimed = "the video's key frames have no presentation time";
  return failed_because(VIDEOCUT_ERROR_NO_ENCODER,
                        (refused != nullptr ? std::string(refused) + ", and " + untimed : untimed) +
                            "; \"start\":\"keyframe\" would work");
}

Result open_head(Cut& cut) {
  const AVStream* video = cut.media.input->streams[cut.media.video_stream];
  std::string why;
  if (!open_head_encoder(video, &cut.exact.head, &cut.media.video_extradata, &why)) {
    return failed_because(VIDEOCUT_ERROR_ENCODE, why);
  }
  cut.exact.head.writes_start_codes = needs_start_codes(cut.exact.head, cut.media.output_format);
  // An MP4 stream with parameter sets in band is tagged as one.
  if (sets_in_band(cut.exact.head) && holds_edit_lists(cut.media.output_format->name)) {
    cut.media.video_codec_tag = MKTAG('h', 'e', 'v', '1');
  }
  return go_on();
}

// The copy restarts at the key frame that is itself the first picture.
void restart_at_first_picture(Cut& cut, const FirstPicture& first) {
  KeyframeStart keyframe;
  keyframe.pts = first.pts;
  keyframe.dts = first.dts;
  keyframe.size = first.size;
  cut.start.restart = keyframe;
  cut.start.restart_written = false;
}

Result between_keyframes_start(Session& session, Cut& cut, const FirstPicture& first) {
  const CutMedia& media = cut.media;
  const StartMode mode =
      between_keyframes(options_of(session).exact, holds_edit_lists(media.output_format->name));
  if (mode == StartMode::kHide && !holds_edit_lists(media.output_format->name)) {
    return failed(VIDEOCUT_ERROR_CANNOT_HIDE);
  }
  if (mode == StartMode::kEncode) {
    if (Result result = check_encoder(media); !result.goes_on()) return result;
    if (Result result = open_head(cut); !result.goes_on()) return result;
  }
  report_mode(session, cut, mode);
  cut.exact.first_pts = first.pts;
  const AVRational base = media.input->streams[media.video_stream]->time_base;
  store(session.actual_start_ms, input_time_ms(first.pts, base));
  return go_on();
}

// Writes the head's encoded packets as they come out of the encoder.
Result drain_encoder(Cut& cut, const PacketWriter& write) {
  HeadEncoder& head = cut.exact.head;
  for (;;) {
    const int received = avcodec_receive_packet(head.encoder.get(), head.encoded.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return go_on();
    if (received < 0) return failed(VIDEOCUT_ERROR_ENCODE, received);
    date_head_packet(&head, head.encoded.get());
    Packet shaped(av_packet_alloc());
    if (!shaped) return failed(VIDEOCUT_ERROR_OOM);
    const int made = shape_head_packet(head, head.encoded.get(), shaped.get());
    av_packet_unref(head.encoded.get());
    if (made < 0) return failed(VIDEOCUT_ERROR_ENCODE, made);
    shaped->stream_index = cut.media.video_stream;
    av_packet_rescale_ts(shaped.get(), head.encoder->time_base,
                         cut.media.input->streams[cut.media.video_stream]->time_base);
    shaped->duration = head.frame_duration;
    if (Result result = write(shaped.get()); !result.goes_on()) return result;
  }
}

// A decoded picture from the first one shown up to the cut's end goes to
// the encoder, the first as an IDR picture; the decoder's own picture types
// are not the head's.
Result encode_picture(Session& session, Cut& cut, AVFrame* frame, const PacketWriter& write) {
  HeadEncoder& head = cut.exact.head;
  const int64_t pts = frame->best_effort_timestamp;
  const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
  const int64_t open_entry = cut.exact.open_entry_pts;
  if (pts == AV_NOPTS_VALUE || pts < cut.exact.first_pts ||
      (open_entry != AV_NOPTS_VALUE && pts >= open_entry) ||
      is_past_end(input_time_ms(pts, base), cut.end_bound_ms)) {
    return go_on();
  }
  if (cancel_requested(session)) return cancelled();
  frame->pts = av_rescale_q(pts, base, head.encoder->time_base);
  frame->pict_type = head.pictures_sent == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int sent = avcodec_send_frame(head.encoder.get(), frame); sent < 0) {
    return failed(VIDEOCUT_ERROR_ENCODE, sent);
  }
  note_head_picture(&head, frame->pts);
  ++head.pictures_sent;
  store(session.encoded_pictures, head.pictures_sent);
  return drain_encoder(cut, write);
}

Result drain_decoder(Session& session, Cut& cut, const PacketWriter& write) {
  HeadEncoder& head = cut.exact.head;
  for (;;) {
    const int received = avcodec_receive_frame(head.decoder.get(), head.frame.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return go_on();
    if (received < 0) return failed(VIDEOCUT_ERROR_ENCODE, received);
    Result result = encode_picture(session, cut, head.frame.get(), write);
    av_frame_unref(head.frame.get());
    if (!result.goes_on()) return result;
  }
}

// Holds the CRA picture and passes it on to the head's decoder, which
// needs it for the leading pictures that follow.
Result hold_open_entry(Session& session, Cut& cut, const AVPacket* packet,
                       const PacketWriter& write) {
  ExactStart& exact = cut.exact;
  exact.open_entry.reset(av_packet_clone(packet));
  if (!exact.open_entry) return failed(VIDEOCUT_ERROR_OOM);
  exact.open_entry_pts = packet->pts;
  const int sent = avcodec_send_packet(exact.head.decoder.get(), packet);
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return failed(VIDEOCUT_ERROR_ENCODE, sent);
  return drain_decoder(session, cut, write);
}

// The held CRA picture as a BLA picture after the source's parameter sets,
// in its leading pictures' last decode slot.
Result write_open_entry(Cut& cut, const PacketWriter& write) {
  ExactStart& exact = cut.exact;
  Packet joined(av_packet_alloc());
  if (!joined) return failed(VIDEOCUT_ERROR_OOM);
  if (const int made = join_packet(exact.head, exact.open_entry.get(), joined.get()); made < 0) {
    return failed(VIDEOCUT_ERROR_ENCODE, made);
  }
  exact.open_entry.reset();
  if (const int writable = av_packet_make_writable(joined.get()); writable < 0) {
    return failed(VIDEOCUT_ERROR_OOM, writable);
  }
  hevc::mark_cra_as_bla(joined->data, joined->size, exact.head.length_size);
  joined->dts = open_entry_dts(joined->dts, joined->pts, exact.last_leading_dts);
  return write(joined.get());
}

}  // namespace

bool starts_exactly(const CutOptions& options) {
  return options.start == StartChoice::kExact;
}

Result plan_exact_start(Session& session, Cut& cut) {
  report_mode(session, cut, StartMode::kCopy);
  // Without video the start is already exact: the first whole audio packet
  // at or after it.
  if (cut.media.video_stream < 0) return go_on();
  const KeyframeFound keyframe = keyframe_found(cut);
  if (Result result = check_untimed_keyframe(session, cut.media, keyframe); !result.goes_on()) {
    return result;
  }
  const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
  if (keyframe.pts == AV_NOPTS_VALUE || on_listed_keyframe(keyframe.pts, base, session.start_ms)) {
    return go_on();
  }
  FirstPicture first;
  if (Result result = find_first_picture(session, cut, keyframe, &first); !result.goes_on()) {
    return result;
  }
  // Nothing shown from the start before the cut's end: the key frame's cut.
  if (first.pts == AV_NOPTS_VALUE) {
    report_mode(session, cut, StartMode::kKeyframe);
    return go_on();
  }
  if (first.key) {
    restart_at_first_picture(cut, first);
    return go_on();
  }
  return between_keyframes_start(session, cut, first);
}

Result open_planned_output(const Session& session, CutMedia& media) {
  media.output_order.clear();
  media.left_out.clear();
  return open_output(session, media);
}

bool passes_head(const Cut& cut, int input_index) {
  return cut.exact.mode == StartMode::kEncode && input_index == cut.media.video_stream;
}

bool head_decodes_past_end(const Cut& cut, const AVPacket* packet) {
  if (!passes_head(cut, packet->stream_index) || cut.exact.joined) return false;
  const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
  const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  return is_past_end(input_time_ms(packet->pts, base), cut.end_bound_ms) &&
         !is_past_end(input_time_ms(order, base), cut.end_bound_ms);
}

Result feed_head(Session& session, Cut& cut, AVPacket* packet, const PacketWriter& write) {
  ExactStart& exact = cut.exact;
  if (exact.joined) {
    // The leading pictures of the CRA picture the copy took over at are
    // the head's.
    if (is_leading_picture(packet->pts, exact.open_entry_pts)) return go_on();
    return write(packet);
  }
  const bool after_first = packet->pts != AV_NOPTS_VALUE && packet->pts > exact.first_pts;
  if (exact.open_entry) {
    exact.last_leading_dts = packet->dts;
  } else if (after_first && is_open_entry(exact.head, packet) && !head_ends_the_cut(cut, packet)) {
    const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
    if (!is_past_end(input_time_ms(packet->pts, base), cut.end_bound_ms)) {
      return hold_open_entry(session, cut, packet, write);
    }
  }
  if (!exact.open_entry && after_first && is_clean_entry(exact.head, packet) &&
      !head_ends_the_cut(cut, packet)) {
    if (Result result = finish_head(session, cut, write); !result.goes_on()) return result;
    const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
    if (is_past_end(input_time_ms(packet->pts, base), cut.end_bound_ms)) return end_reached();
    Packet joined(av_packet_alloc());
    if (!joined) return failed(VIDEOCUT_ERROR_OOM);
    if (const int made = join_packet(exact.head, packet, joined.get()); made < 0) {
      return failed(VIDEOCUT_ERROR_ENCODE, made);
    }
    return write(joined.get());
  }
  // A plan follows where the head hands over and ends; it decodes nothing.
  if (cut.dry_run) return go_on();
  const int sent = avcodec_send_packet(exact.head.decoder.get(), packet);
  // A damaged picture, or a leading one of an open group before the first
  // shown, is left to the decoder's concealment.
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return failed(VIDEOCUT_ERROR_ENCODE, sent);
  return drain_decoder(session, cut, write);
}

Result join_after_leading_pictures(Session& session, Cut& cut, const AVPacket* packet,
                                   const PacketWriter& write) {
  const ExactStart& exact = cut.exact;
  if (!exact.open_entry || exact.joined || packet->stream_index != cut.media.video_stream ||
      packet->pts == AV_NOPTS_VALUE || packet->pts < exact.open_entry_pts) {
    return go_on();
  }
  return finish_head(session, cut, write);
}

Result finish_head(Session& session, Cut& cut, const PacketWriter& write) {
  ExactStart& exact = cut.exact;
  if (exact.mode != StartMode::kEncode || exact.joined) return go_on();
  exact.joined = true;
  avcodec_send_packet(exact.head.decoder.get(), nullptr);
  if (Result result = drain_decoder(session, cut, write); !result.goes_on()) return result;
  avcodec_send_frame(exact.head.encoder.get(), nullptr);
  if (Result result = drain_encoder(cut, write); !result.goes_on()) return result;
  return exact.open_entry ? write_open_entry(cut, write) : go_on();
}

}  // namespace worker
