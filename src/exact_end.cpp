// SPDX-License-Identifier: LGPL-2.1-or-later
// Exact ends where the container cannot hide pictures. B-pictures shown
// before the end may decode after a picture shown past it, so a copy writes
// that picture too; an MP4 or MOV edit list hides it, other containers show
// it. With an exact start into such a container the copy hands the video
// over at the last key frame before the end, and the pictures from there up
// to the end are decoded and encoded anew with a head's coders: nothing
// past the end is written.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cut_job.h"
#include "cut_rules.h"
#include "exact_rules.h"
#include "h264_units.h"
#include "hevc_units.h"

extern "C" {
#include <libavutil/error.h>
}

namespace worker {
namespace {

// How far before the end the reading begins; it goes back twice as far
// each time until it has what it needs, at the latest from the start.
constexpr int64_t kEndLeadMs = 2000;
// Demuxers that seek to any packet (MPEG-TS) land near the target, after it
// as often as before: the last reading begins this much before the start.
constexpr int64_t kStartLeadMs = 1000;

// One video packet as the reading before the start saw it.
struct SeenPacket {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  bool key = false;
  bool clean = false;       // a key frame the decoder can enter cleanly
  bool hands_over = false;  // where an encoded head hands over to the copy
};

// Whether the input can be read again from before the end; a pipe cannot,
// and an HLS playlist neither, nor can an HLS output take an encoded end
// (its segments are written as they come).
bool can_read_end_first(const CutMedia& media) {
  const AVFormatContext* input = media.input.get();
  const bool seekable = input->pb == nullptr || (input->pb->seekable & AVIO_SEEKABLE_NORMAL);
  return seekable && std::strcmp(input->iformat->name, "hls") != 0 &&
         std::strcmp(media.output_format->name, "hls") != 0;
}

bool wants_end_plan(const Session& session, const Cut& cut) {
  const CutMedia& media = cut.media;
  if (media.video_stream < 0 || cut.end_bound_ms <= 0 || cut.join.is_join()) return false;
  if (!starts_exactly(options_of(session)) || holds_edit_lists(media.output_format->name)) {
    return false;
  }
  return can_read_end_first(media);
}

// Reads the video packets from a seek to from_ms until decode order passes
// the end (or, without decode times, a decoder's worth of pictures past it).
Result read_end_packets(const Session& session, Cut& cut, int64_t from_ms,
                        std::vector<SeenPacket>* seen) {
  AVFormatContext* input = cut.media.input.get();
  const int video = cut.media.video_stream;
  const AVStream* stream = input->streams[video];
  seen->clear();
  cut.read_before_start = true;
  if (av_seek_frame(input, -1, ms_to_us_saturated(from_ms), AVSEEK_FLAG_BACKWARD) < 0) {
    return go_on();
  }
  AVPacket* packet = cut.packet.get();
  size_t past_end = 0;
  while (av_read_frame(input, packet) >= 0) {
    if (cancel_requested(session)) {
      av_packet_unref(packet);
      return cancelled();
    }
    if (packet->stream_index == video) {
      if (decodes_past_end(packet->dts, stream->time_base, cut.end_bound_ms)) break;
      SeenPacket one;
      one.pts = packet->pts;
      one.dts = packet->dts;
      one.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      one.clean = one.key && is_clean_entry_of(stream->codecpar, packet);
      one.hands_over = one.key && head_hands_over_at(stream->codecpar, packet);
      seen->push_back(one);
      if (!shows_before_end(packet->pts, stream->time_base, cut.end_bound_ms) &&
          ++past_end >= kEndTailPacketLimit) {
        break;
      }
    }
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  return go_on();
}

// The video packets read before the start, in decode order, as the end's
// decisions see them.
class SeenEnd {
 public:
  SeenEnd(const std::vector<SeenPacket>& seen, AVRational base, int64_t end_bound_ms)
      : seen_(seen), base_(base), end_bound_ms_(end_bound_ms) {}

  bool before_end(size_t i) const { return shows_before_end(seen_[i].pts, base_, end_bound_ms_); }
  int64_t time_ms(size_t i) const { return input_time_ms(seen_[i].pts, base_); }
  size_t size() const { return seen_.size(); }
  const SeenPacket& operator[](size_t i) const { return seen_[i]; }

  // A copy writes a picture past the end when one shown before the end
  // follows it in decode order.
  bool writes_past_end() const {
    bool past_end_seen = false;
    for (size_t i = 0; i < size(); ++i) {
      if (seen_[i].pts == AV_NOPTS_VALUE) continue;
      if (!before_end(i)) {
        past_end_seen = true;
      } else if (past_end_seen) {
        return true;
      }
    }
    return false;
  }

  // The last key frame shown before the end, in decode order; size() when
  // none was read.
  size_t last_keyframe_before_end() const {
    size_t found = size();
    for (size_t i = 0; i < size(); ++i) {
      if (seen_[i].key && before_end(i)) found = i;
    }
    return found;
  }

  // The key frame before packet i; i when none was read.
  size_t keyframe_before(size_t i) const {
    for (size_t k = i; k-- > 0;) {
      if (seen_[k].key) return k;
    }
    return i;
  }

  bool clean_entry_after_start(size_t before, int64_t start_ms) const {
    for (size_t i = 0; i < before; ++i) {
      if (seen_[i].hands_over && time_ms(i) > start_ms) return true;
    }
    return false;
  }

  // Whether the first key frame read lies at or before the start: no clean
  // entry point between the start and it went unseen.
  bool keyframes_seen_from(int64_t start_ms) const {
    for (size_t i = 0; i < size(); ++i) {
      if (seen_[i].key) return time_ms(i) <= start_ms;
    }
    return false;
  }

  // The pictures from the handover on shown before the end and from
  // shown_from on: how many, and the first.
  void count_end_pictures(size_t handover, int64_t shown_from, ExactEnd* end) const {
    for (size_t i = handover; i < size(); ++i) {
      if (!before_end(i) || seen_[i].pts < shown_from) continue;
      ++end->planned_pictures;
      if (end->first_pts == AV_NOPTS_VALUE || seen_[i].pts < end->first_pts) {
        end->first_pts = seen_[i].pts;
      }
    }
  }

 private:
  const std::vector<SeenPacket>& seen_;
  AVRational base_;
  int64_t end_bound_ms_;
};

// What the packets read say about the end, in ExactEnd's terms; false when
// they began too late to say it.
bool settle_plan(const SeenEnd& seen, int64_t start_ms, bool read_from_start, ExactEnd* plan) {
  if (!seen.writes_past_end()) {
    *plan = ExactEnd{};
    return true;
  }
  const size_t handover = seen.last_keyframe_before_end();
  if (handover == seen.size()) return false;
  const bool after_start = seen.time_ms(handover) > start_ms;
  // Decoding begins at it, or for an open group after the start at the key
  // frame before (the start's own leading pictures are not shown); the
  // handover's decode time follows another packet's.
  const size_t decode_from =
      seen[handover].clean || !after_start ? handover : seen.keyframe_before(handover);
  if (after_start && (handover == 0 || (decode_from == handover && !seen[handover].clean))) {
    return false;
  }
  ExactEnd found;
  found.planned = true;
  found.handover_pts = seen[handover].pts;
  found.decode_from_pts = seen[decode_from].pts;
  found.last_copied_dts = handover > 0 ? seen[handover - 1].dts : AV_NOPTS_VALUE;
  // A start within the handover's group shows none of its leading pictures.
  seen.count_end_pictures(handover, after_start ? INT64_MIN : seen[handover].pts, &found);
  found.clean_before_handover = seen.clean_entry_after_start(handover, start_ms);
  if (after_start && !found.clean_before_handover && !read_from_start &&
      !seen.keyframes_seen_from(start_ms)) {
    return false;
  }
  *plan = std::move(found);
  return true;
}

// The modes that work when the end would need an encoder this FFmpeg lacks.
Result check_end_encoder(const CutMedia& media) {
  const AVCodecParameters* par = media.input->streams[media.video_stream]->codecpar;
  const char* name = head_encoder_name(par->codec_id);
  const char* codec = avcodec_get_name(par->codec_id);
  const char* refused = head_refused_for(par);
  if (name != nullptr && refused == nullptr && avcodec_find_encoder_by_name(name) != nullptr) {
    return go_on();
  }
  const std::string reason =
      (refused != nullptr ? std::string(refused)
       : name != nullptr  ? std::string("this FFmpeg has no ") + name + " encoder for " + codec
                          : std::string("exact ends are not encoded for ") + codec) +
      "; an MP4/MOV output, which hides the pictures past the end, or \"start\":\"keyframe\""
      " would work";
  return failed_because(VIDEOCUT_ERROR_NO_ENCODER, reason);
}

// The pictures a B-frame encoder holds back before its first packet: its
// first decode time lies that many pictures before its first picture.
int64_t encoder_delay(const HeadEncoder& coder) {
  const AVCodecContext* encoder = coder.encoder.get();
  if (encoder->max_b_frames <= 0) return 0;
  if (encoder->has_b_frames > 0) return encoder->has_b_frames;
  return encoder->max_b_frames > 1 ? 2 : 1;
}

// The end's coders, with the source's reorder depth when the first decode
// time still follows the last copied one, else without B-frames.
Result open_end_coders(Cut& cut) {
  CutMedia& media = cut.media;
  ExactEnd& end = cut.exact_end;
  const AVStream* video = media.input->streams[media.video_stream];
  const AVCodecParameters* par = video->codecpar;
  // The configuration the end's parameter sets join: the source's and an
  // encoded head's.
  const std::vector<uint8_t> configuration =
      !media.video_extradata.empty()
          ? media.video_extradata
          : std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size);
  std::vector<uint8_t> extradata;
  std::string why;
  for (const bool reorder : {true, false}) {
    end.coder = HeadEncoder{};
    extradata.clear();
    if (!open_end_encoder(video, configuration, reorder, &end.coder, &extradata, &why)) {
      return failed_because(VIDEOCUT_ERROR_ENCODE, why);
    }
    const int64_t first_dts = end.first_pts - encoder_delay(end.coder) * end.coder.frame_duration;
    if (end.last_copied_dts == AV_NOPTS_VALUE || first_dts > end.last_copied_dts) break;
  }
  if (!extradata.empty()) media.video_extradata = std::move(extradata);
  end.coder.writes_start_codes = needs_start_codes(end.coder, media.output_format);
  return go_on();
}

// The end's encoded packet, with the parameter sets in band before its key
// frame where the output needs them there: an MPEG-TS muxer's conversion
// of length-prefixed packets stops adding the configuration's sets once the
// stream brought its own.
int shape_end_packet(const Cut& cut, const AVPacket* encoded, AVPacket* out) {
  const HeadEncoder& coder = cut.exact_end.coder;
  if (const int made = shape_head_packet(coder, encoded, out); made < 0) return made;
  const bool sets_needed = coder.codec == HeadCodec::kH264 && coder.length_size > 0 &&
                           (encoded->flags & AV_PKT_FLAG_KEY) &&
                           std::strcmp(cut.media.output_format->name, "mpegts") == 0;
  if (!sets_needed) return 0;
  const h264::Bytes sets = hevc::in_stream_form(
      h264::annexb_units(coder.in_band.data(), coder.in_band.size()), coder.length_size);
  const int old_size = out->size;
  if (const int grown = av_grow_packet(out, static_cast<int>(sets.size())); grown < 0) {
    return grown;
  }
  std::memmove(out->data + sets.size(), out->data, old_size);
  std::memcpy(out->data, sets.data(), sets.size());
  return 0;
}

Result drain_end_encoder(Cut& cut, const PacketWriter& write) {
  HeadEncoder& coder = cut.exact_end.coder;
  const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
  for (;;) {
    const int received = avcodec_receive_packet(coder.encoder.get(), coder.encoded.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return go_on();
    if (received < 0) return failed(VIDEOCUT_ERROR_ENCODE, received);
    date_head_packet(&coder, coder.encoded.get());
    Packet shaped(av_packet_alloc());
    if (!shaped) return failed(VIDEOCUT_ERROR_OOM);
    const int made = shape_end_packet(cut, coder.encoded.get(), shaped.get());
    av_packet_unref(coder.encoded.get());
    if (made < 0) return failed(VIDEOCUT_ERROR_ENCODE, made);
    shaped->stream_index = cut.media.video_stream;
    av_packet_rescale_ts(shaped.get(), coder.encoder->time_base, base);
    shaped->duration = coder.frame_duration;
    // Without decode times in the copy the muxer guesses them for the end
    // as it did for the copy's pictures.
    if (cut.exact_end.last_copied_dts == AV_NOPTS_VALUE) shaped->dts = AV_NOPTS_VALUE;
    if (Result result = write(shaped.get()); !result.goes_on()) return result;
  }
}

// A decoded picture the copy did not write and shown before the end goes to
// the encoder, the first as an IDR picture.
Result encode_end_picture(Session& session, Cut& cut, AVFrame* frame, const PacketWriter& write) {
  ExactEnd& end = cut.exact_end;
  const int64_t pts = frame->best_effort_timestamp;
  const int video = cut.media.video_stream;
  const AVRational base = cut.media.input->streams[video]->time_base;
  const int64_t shown_from = cut.timing.streams[cut.media.stream_map[video]].first_pts;
  if (pts == AV_NOPTS_VALUE || pts < end.first_pts ||
      (shown_from != AV_NOPTS_VALUE && pts < shown_from) ||
      !shows_before_end(pts, base, cut.end_bound_ms)) {
    return go_on();
  }
  if (cancel_requested(session)) return cancelled();
  HeadEncoder& coder = end.coder;
  frame->pts = av_rescale_q(pts, base, coder.encoder->time_base);
  frame->pict_type = end.pictures_sent == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int sent = avcodec_send_frame(coder.encoder.get(), frame); sent < 0) {
    return failed(VIDEOCUT_ERROR_ENCODE, sent);
  }
  note_head_picture(&coder, frame->pts);
  ++end.pictures_sent;
  store(session.encoded_end_pictures, end.pictures_sent);
  store(session.encoded_pictures, cut.exact.head.pictures_sent + end.pictures_sent);
  return drain_end_encoder(cut, write);
}

Result drain_end_decoder(Session& session, Cut& cut, const PacketWriter& write) {
  HeadEncoder& coder = cut.exact_end.coder;
  for (;;) {
    const int received = avcodec_receive_frame(coder.decoder.get(), coder.frame.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return go_on();
    if (received < 0) return failed(VIDEOCUT_ERROR_ENCODE, received);
    Result result = encode_end_picture(session, cut, coder.frame.get(), write);
    av_frame_unref(coder.frame.get());
    if (!result.goes_on()) return result;
  }
}

Result decode_for_end(Session& session, Cut& cut, const AVPacket* packet,
                      const PacketWriter& write) {
  const int sent = avcodec_send_packet(cut.exact_end.coder.decoder.get(), packet);
  // A damaged picture is left to the decoder's concealment.
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return failed(VIDEOCUT_ERROR_ENCODE, sent);
  return drain_end_decoder(session, cut, write);
}

bool is_key_at(const AVPacket* packet, int64_t pts) {
  return (packet->flags & AV_PKT_FLAG_KEY) && packet->pts == pts;
}

}  // namespace

Result plan_exact_end(Session& session, Cut& cut) {
  if (!wants_end_plan(session, cut)) return go_on();
  const int64_t start_ms = load(session.start_ms);
  std::vector<SeenPacket> seen;
  const int64_t earliest_ms = start_ms - kStartLeadMs;
  for (int64_t lead = kEndLeadMs;; lead *= 2) {
    const int64_t from_ms = std::max(cut.end_bound_ms - lead, earliest_ms);
    const bool from_start = from_ms <= earliest_ms;
    if (Result result = read_end_packets(session, cut, from_ms, &seen); !result.goes_on()) {
      return result;
    }
    ExactEnd plan;
    const SeenEnd read(seen, cut.media.input->streams[cut.media.video_stream]->time_base,
                       cut.end_bound_ms);
    if (settle_plan(read, start_ms, from_start, &plan)) {
      cut.exact_end = std::move(plan);
      return go_on();
    }
    if (from_start) return go_on();
  }
}

Result settle_exact_end(Session& session, Cut& cut) {
  ExactEnd& end = cut.exact_end;
  if (!end.planned) return go_on();
  // An encoded head that hands over to the copy only at the end's key
  // frame, or never, encodes the end itself.
  if (cut.exact.mode == StartMode::kEncode && !end.clean_before_handover) {
    end.head_ends = true;
    return go_on();
  }
  if (options_of(session).exact == ExactChoice::kHide) return failed(VIDEOCUT_ERROR_CANNOT_HIDE);
  if (Result result = check_end_encoder(cut.media); !result.goes_on()) return result;
  end.encoded = true;
  if (cut.dry_run) {
    store(session.encoded_end_pictures, end.planned_pictures);
    store(session.encoded_pictures, end.planned_pictures);
    return go_on();
  }
  return open_end_coders(cut);
}

bool head_ends_the_cut(const Cut& cut, const AVPacket* packet) {
  const ExactEnd& end = cut.exact_end;
  return end.head_ends && packet->pts != AV_NOPTS_VALUE && end.handover_pts != AV_NOPTS_VALUE &&
         packet->pts >= end.handover_pts;
}

bool ends_encoded(const Cut& cut) {
  return cut.exact_end.encoded && !cut.dry_run;
}

bool past_handover(const Cut& cut, const AVPacket* packet) {
  return ends_encoded(cut) && cut.exact_end.handed_over &&
         packet->stream_index == cut.media.video_stream;
}

Result feed_end_after_handover(Session& session, Cut& cut, const AVPacket* packet,
                               const PacketWriter& write) {
  ExactEnd& end = cut.exact_end;
  const AVRational base = cut.media.input->streams[cut.media.video_stream]->time_base;
  // The other streams end with the video, as with a copied end.
  if (!shows_before_end(packet->pts, base, cut.end_bound_ms)) {
    cut.tail.open = true;
    if (packet->dts == AV_NOPTS_VALUE && ++end.past_end_read >= kEndTailPacketLimit) {
      return end_reached();
    }
  }
  if (decodes_past_end(packet->dts, base, cut.end_bound_ms)) return end_reached();
  return decode_for_end(session, cut, packet, write);
}

Result take_end_video(Session& session, Cut& cut, AVPacket* packet, const PacketWriter& write) {
  ExactEnd& end = cut.exact_end;
  if (!end.decoding && is_key_at(packet, end.decode_from_pts)) end.decoding = true;
  if (is_key_at(packet, end.handover_pts)) end.handed_over = true;
  if (end.decoding) {
    if (Result result = decode_for_end(session, cut, packet, write); !result.goes_on()) {
      return result;
    }
  }
  if (end.handed_over) return go_on();
  if (passes_head(cut, packet->stream_index)) return feed_head(session, cut, packet, write);
  return write(packet);
}

Result finish_end(Session& session, Cut& cut, const PacketWriter& write) {
  ExactEnd& end = cut.exact_end;
  if (!ends_encoded(cut) || !end.decoding || !end.coder.decoder) return go_on();
  end.decoding = false;
  avcodec_send_packet(end.coder.decoder.get(), nullptr);
  if (Result result = drain_end_decoder(session, cut, write); !result.goes_on()) return result;
  avcodec_send_frame(end.coder.encoder.get(), nullptr);
  return drain_end_encoder(cut, write);
}

}  // namespace worker
