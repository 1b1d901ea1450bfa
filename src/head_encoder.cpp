// SPDX-License-Identifier: LGPL-2.1-or-later
#include "head_encoder.h"

#include <cstring>
#include <memory>

#include "exact_rules.h"
#include "h264_units.h"
#include "hevc_units.h"
#include "mpeg4_units.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// A constant quality well above what the short head needs to match its
// source (x264's scale: 0 lossless, 23 its default).
constexpr const char* kHeadQuality = "16";
constexpr const char* kHeadPreset = "fast";
// libvpx's constant quality (0 to 63) and speed for VP8 and VP9 heads.
constexpr const char* kVpxHeadQuality = "12";
constexpr const char* kVpxHeadSpeed = "6";
// The head holds no IDR picture but its first: the copy's key frame ends it.
constexpr int kHeadGroupLength = 100000;

struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// H.264 profile_idc values, as FFmpeg reports them
// (its own names for them changed between versions); the constrained
// baseline flag is FFmpeg's bit 9.
constexpr int kConstrainedFlag = 1 << 9;
constexpr int kProfileBaseline = 66;
constexpr int kProfileMain = 77;
constexpr int kProfileExtended = 88;
constexpr int kProfileHigh10 = 110;
constexpr int kProfileHigh422 = 122;
constexpr int kProfileHigh444 = 244;

// The x264 profile that covers the source's: the head is encoded at the
// source's profile, never above it.
const char* x264_profile(int profile) {
  switch (profile & ~kConstrainedFlag) {
    case kProfileBaseline:
      return "baseline";
    case kProfileMain:
    case kProfileExtended:
      return "main";
    case kProfileHigh10:
      return "high10";
    case kProfileHigh422:
      return "high422";
    case kProfileHigh444:
      return "high444";
    default:
      return "high";
  }
}

AVRational frame_rate_of(const AVStream* video) {
  if (video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0) return video->avg_frame_rate;
  if (video->r_frame_rate.num > 0 && video->r_frame_rate.den > 0) return video->r_frame_rate;
  return {25, 1};
}

// MPEG-2 start codes: a sequence header, a group of pictures header.
constexpr uint8_t kMpeg2SequenceHeader = 0xb3;
constexpr uint8_t kMpeg2GroupHeader = 0xb8;
constexpr uint8_t kClosedGroupBit = 0x40;  // in the header's fourth byte
// The head's quantiser (1 to 31), B-frames and longest group (the format's
// time code counts groups of at most a few hundred pictures in practice).
constexpr int kMpeg2HeadQuantiser = 2;
constexpr int kMpeg2HeadBFrames = 2;
constexpr int kMpeg2LongestGroup = 300;

// The MPEG-4 head's quantiser (1 to 31): finer than any source's usual 2 to 5.
constexpr int kMpeg4HeadQuantiser = 2;
// The format's time increments count in at most 16 bits.
constexpr int kMpeg4LongestResolution = 65535;

// Where the start code 00 00 01 code begins, or size when absent.
size_t find_start_code(const uint8_t* data, size_t size, uint8_t code) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) return i;
  }
  return size;
}

bool holds_start_code(const uint8_t* data, size_t size, uint8_t code) {
  return find_start_code(data, size, code) < size;
}

// A group whose header says it is closed: its B-pictures need nothing from
// the group before.
bool mpeg2_closed_group(const uint8_t* data, size_t size) {
  const size_t at = find_start_code(data, size, kMpeg2GroupHeader);
  return at + 8 <= size && (data[at + 7] & kClosedGroupBit);
}

// A packet of the bytes with the props (timestamps, flags, side data) of
// like.
int packet_of(const h264::Bytes& bytes, const AVPacket* like, AVPacket* out) {
  if (const int made = av_new_packet(out, static_cast<int>(bytes.size())); made < 0) return made;
  std::memcpy(out->data, bytes.data(), bytes.size());
  return av_packet_copy_props(out, like);
}

bool open_decoder(const AVStream* video, HeadEncoder* head, std::string* why) {
  const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
  head->decoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->decoder) return (*why = "no decoder for the video"), false;
  if (avcodec_parameters_to_context(head->decoder.get(), video->codecpar) < 0) {
    return (*why = "the video's codec settings cannot be decoded"), false;
  }
  head->decoder->pkt_timebase = video->time_base;
  if (avcodec_open2(head->decoder.get(), codec, nullptr) < 0) {
    return (*why = "the video's decoder cannot be opened"), false;
  }
  return true;
}

// The source's parameter sets: from its configuration record (whose NAL
// length the packets use) or its start-code extradata.
std::vector<h264::NalUnit> source_parameter_sets(const AVCodecParameters* par,
                                                 std::optional<h264::AvcConfig>* config,
                                                 HeadEncoder* head) {
  std::vector<h264::NalUnit> units;
  if (h264::is_avcc(par->extradata, par->extradata_size)) {
    *config = h264::read_avcc(par->extradata, par->extradata_size);
    if (!*config) return units;
    head->length_size = (*config)->length_size;
    for (const auto& set : (*config)->sps) units.push_back({set.data(), set.size()});
    for (const auto& set : (*config)->pps) units.push_back({set.data(), set.size()});
    return units;
  }
  head->length_size = 0;
  return h264::annexb_units(par->extradata, par->extradata_size);
}

void match_picture(AVCodecContext* encoder, const AVStream* video) {
  const AVCodecParameters* par = video->codecpar;
  encoder->width = par->width;
  encoder->height = par->height;
  encoder->pix_fmt = static_cast<AVPixelFormat>(par->format);
  encoder->sample_aspect_ratio =
      par->sample_aspect_ratio.num > 0 ? par->sample_aspect_ratio : video->sample_aspect_ratio;
  encoder->color_range = par->color_range;
  encoder->color_primaries = par->color_primaries;
  encoder->color_trc = par->color_trc;
  encoder->colorspace = par->color_space;
  encoder->chroma_sample_location = par->chroma_location;
  encoder->field_order = par->field_order;
  if (par->field_order != AV_FIELD_PROGRESSIVE && par->field_order != AV_FIELD_UNKNOWN) {
    encoder->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  }
  encoder->time_base = video->time_base;
  encoder->framerate = frame_rate_of(video);
  encoder->level = par->level;
  encoder->gop_size = kHeadGroupLength;
  encoder->max_b_frames = head_b_frames(par->video_delay).count;
  // The parameter sets go to the configuration record, not into packets.
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

bool open_x264(const AVStream* video, int parameter_set_id, HeadEncoder* head, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  head->encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->encoder) return (*why = "libx264 is missing"), false;
  match_picture(head->encoder.get(), video);
  const HeadBFrames b_frames = head_b_frames(video->codecpar->video_delay);
  const std::string params =
      "sps-id=" + std::to_string(parameter_set_id) +
      ":open-gop=0:force-cfr=1:b-pyramid=" + (b_frames.pyramid ? "normal" : "none");
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "preset", kHeadPreset, 0);
  av_dict_set(&raw, "crf", kHeadQuality, 0);
  av_dict_set(&raw, "profile", x264_profile(video->codecpar->profile), 0);
  av_dict_set(&raw, "x264-params", params.c_str(), 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(raw);
  AVDictionary* given = options.release();
  const int opened = avcodec_open2(head->encoder.get(), codec, &given);
  options.reset(given);
  if (opened < 0) return (*why = "libx264 refused the video's settings"), false;
  return true;
}

// VP8 and VP9 key frames need nothing before them and carry no parameter
// sets: the head needs only the source's picture and the codec's profile,
// which libvpx takes from the pixel format.
bool open_vpx(const AVStream* video, HeadEncoder* head, std::string* why) {
  const char* name = video->codecpar->codec_id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : "libvpx";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  head->encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->encoder) return (*why = std::string(name) + " is missing"), false;
  match_picture(head->encoder.get(), video);
  head->encoder->max_b_frames = 0;
  head->encoder->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  head->encoder->bit_rate = 0;
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "crf", kVpxHeadQuality, 0);
  av_dict_set(&raw, "deadline", "good", 0);
  av_dict_set(&raw, "cpu-used", kVpxHeadSpeed, 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(raw);
  AVDictionary* given = options.release();
  const int opened = avcodec_open2(head->encoder.get(), codec, &given);
  options.reset(given);
  if (opened < 0) return (*why = std::string(name) + " refused the video's settings"), false;
  return true;
}

// x265 numbers every parameter set 0, as the source's most likely are: the
// head's go in band before its IDR picture and the source's again before
// the copy's first picture, each replacing the other at an IRAP picture.
bool open_hevc(const AVStream* video, HeadEncoder* head, std::string* why) {
  const AVCodecParameters* par = video->codecpar;
  std::vector<h264::NalUnit> source_units;
  std::optional<hevc::HevcConfig> config;
  if (hevc::is_hvcc(par->extradata, par->extradata_size)) {
    config = hevc::read_hvcc(par->extradata, par->extradata_size);
    if (!config) return (*why = "the video's configuration record cannot be read"), false;
    head->length_size = config->length_size;
    for (const auto& set : config->parameter_sets) source_units.push_back({set.data(), set.size()});
  } else {
    head->length_size = 0;
    source_units = h264::annexb_units(par->extradata, par->extradata_size);
  }
  head->source_sets = hevc::in_stream_form(source_units, head->length_size);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  head->encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->encoder) return (*why = "libx265 is missing"), false;
  match_picture(head->encoder.get(), video);
  const HeadBFrames b_frames = head_b_frames(par->video_delay);
  const std::string params =
      "log-level=error:open-gop=0:repeat-headers=0:keyint=" + std::to_string(kHeadGroupLength) +
      ":bframes=" + std::to_string(b_frames.count) + ":b-pyramid=" + (b_frames.pyramid ? "1" : "0");
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "preset", kHeadPreset, 0);
  av_dict_set(&raw, "crf", kHeadQuality, 0);
  av_dict_set(&raw, "x265-params", params.c_str(), 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(raw);
  AVDictionary* given = options.release();
  const int opened = avcodec_open2(head->encoder.get(), codec, &given);
  options.reset(given);
  if (opened < 0) return (*why = "libx265 refused the video's settings"), false;
  // libx265 holds back one picture for B-frames, two for a pyramid.
  head->decode_delay = b_frames.count == 0 ? 0 : b_frames.pyramid ? 2 : 1;
  head->in_band = hevc::in_stream_form(
      h264::annexb_units(head->encoder->extradata, head->encoder->extradata_size),
      head->length_size);
  return true;
}

// MPEG-2: FFmpeg's encoder at a fine fixed quantiser, closed groups, B-frames
// where the source has them; every group starts with a sequence header, and
// the source's is put before the copy's first group when it has none.
bool open_mpeg2(const AVStream* video, HeadEncoder* head, std::string* why) {
  const AVCodecParameters* par = video->codecpar;
  head->source_sets.assign(par->extradata, par->extradata + par->extradata_size);
  const AVCodec* codec = avcodec_find_encoder_by_name("mpeg2video");
  head->encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->encoder) return (*why = "mpeg2video is missing"), false;
  AVCodecContext* encoder = head->encoder.get();
  match_picture(encoder, video);
  encoder->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  encoder->flags |= AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * kMpeg2HeadQuantiser;
  encoder->max_b_frames = par->video_delay > 0 ? kMpeg2HeadBFrames : 0;
  encoder->profile = par->profile;
  encoder->gop_size = kMpeg2LongestGroup;
  // The format counts time in pictures.
  encoder->time_base = av_inv_q(encoder->framerate);
  // Closed groups rule out the encoder's scene-change groups.
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "sc_threshold", "1000000000", 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(raw);
  AVDictionary* given = options.release();
  const int opened = avcodec_open2(encoder, codec, &given);
  options.reset(given);
  if (opened < 0) return (*why = "mpeg2video refused the video's settings"), false;
  return true;
}

// The source's time resolution, interlacing and quantisation, as its VOL
// header gives them: FFmpeg's frame-threaded decoder keeps them per thread from the last
// header that thread read, so a head of other ones would leave some of the
// copy's pictures decoded with the head's.
bool share_source_vol(const mpeg4::VolFacts& vol, AVCodecContext* encoder) {
  encoder->time_base = {1, vol.time_resolution};
  constexpr int kInterlaced = AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  encoder->flags = vol.interlaced ? encoder->flags | kInterlaced : encoder->flags & ~kInterlaced;
  const auto own_copy = [](const mpeg4::QuantMatrix& matrix) {
    auto* copy = static_cast<uint16_t*>(av_malloc(sizeof matrix));
    if (copy != nullptr) std::memcpy(copy, matrix.data(), sizeof matrix);
    return copy;
  };
  // The context owns the matrices and frees them with itself.
  if (vol.intra_matrix && !(encoder->intra_matrix = own_copy(*vol.intra_matrix))) return false;
  if (vol.inter_matrix && !(encoder->inter_matrix = own_copy(*vol.inter_matrix))) return false;
  return true;
}

// MPEG-4 Part 2: FFmpeg's encoder at a fine fixed quantiser, without
// B-VOPs, its VOL header in band before its one I-VOP. The output keeps
// the source's VOL header as its configuration, and it goes again before
// the copy's first I-VOP when that has none, so that the copy is decoded
// with its own header however the decoder entered the stream.
bool open_mpeg4(const AVStream* video, HeadEncoder* head, std::string* why) {
  const AVCodecParameters* par = video->codecpar;
  head->source_sets.assign(par->extradata, par->extradata + par->extradata_size);
  const AVCodec* codec = avcodec_find_encoder_by_name("mpeg4");
  head->encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!head->encoder) return (*why = "mpeg4 is missing"), false;
  AVCodecContext* encoder = head->encoder.get();
  match_picture(encoder, video);
  encoder->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  // No encoder name in the head's user data: the decoder's workarounds for
  // the source's encoder stay as the source's headers set them.
  encoder->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
  encoder->global_quality = FF_QP2LAMBDA * kMpeg4HeadQuantiser;
  encoder->max_b_frames = 0;
  encoder->profile = par->profile;
  // Without a readable VOL header of the source's, time counts in pictures.
  encoder->time_base = av_inv_q(encoder->framerate);
  const std::optional<mpeg4::VolFacts> vol = mpeg4::read_vol(par->extradata, par->extradata_size);
  if (vol && !share_source_vol(*vol, encoder)) return (*why = "oom"), false;
  if (encoder->time_base.den > kMpeg4LongestResolution) {
    return (*why = "the video's frame rate is too fine for an MPEG-4 head"), false;
  }
  AVDictionary* raw = nullptr;
  // One I-VOP, the first: no scene-change I-VOPs.
  av_dict_set(&raw, "sc_threshold", "1000000000", 0);
  if (vol && vol->mpeg_quant) av_dict_set(&raw, "mpeg_quant", "1", 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(raw);
  AVDictionary* given = options.release();
  const int opened = avcodec_open2(encoder, codec, &given);
  options.reset(given);
  if (opened < 0) return (*why = "mpeg4 refused the video's settings"), false;
  return true;
}

bool finish_opening(const AVStream* video, HeadEncoder* head, std::string* why) {
  head->frame_duration = av_rescale_q(1, av_inv_q(head->encoder->framerate), video->time_base);
  head->frame.reset(av_frame_alloc());
  head->encoded.reset(av_packet_alloc());
  if (!head->frame || !head->encoded) return (*why = "oom"), false;
  return true;
}

}  // namespace

const char* head_encoder_name(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
      return "libx264";
    case AV_CODEC_ID_HEVC:
      return "libx265";
    case AV_CODEC_ID_VP9:
      return "libvpx-vp9";
    case AV_CODEC_ID_VP8:
      return "libvpx";
    case AV_CODEC_ID_MPEG2VIDEO:
      return "mpeg2video";
    case AV_CODEC_ID_MPEG4:
      return "mpeg4";
    default:
      return nullptr;
  }
}

// MPEG-4 with B-VOPs: the copy's first B-VOPs may refer to a VOP before its
// I-VOP, and AVI gives its I- and P-VOPs no presentation time.
const char* head_refused_for(const AVCodecParameters* par) {
  if (par->codec_id == AV_CODEC_ID_MPEG4 && par->video_delay > 0) {
    return "exact starts are not encoded for mpeg4 with B-frames (B-VOPs)";
  }
  return nullptr;
}

bool open_head_encoder(const AVStream* video, HeadEncoder* head, std::vector<uint8_t>* extradata,
                       std::string* why) {
  if (!open_decoder(video, head, why)) return false;
  if (video->codecpar->codec_id == AV_CODEC_ID_HEVC) {
    head->codec = HeadCodec::kHevc;
    return open_hevc(video, head, why) && finish_opening(video, head, why);
  }
  if (video->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO) {
    head->codec = HeadCodec::kMpeg2;
    return open_mpeg2(video, head, why) && finish_opening(video, head, why);
  }
  if (video->codecpar->codec_id == AV_CODEC_ID_MPEG4) {
    head->codec = HeadCodec::kMpeg4;
    return open_mpeg4(video, head, why) && finish_opening(video, head, why);
  }
  if (video->codecpar->codec_id != AV_CODEC_ID_H264) {
    head->codec = HeadCodec::kVpx;
    return open_vpx(video, head, why) && finish_opening(video, head, why);
  }
  std::optional<h264::AvcConfig> config;
  const std::vector<h264::NalUnit> source_sets =
      source_parameter_sets(video->codecpar, &config, head);
  if (h264::is_avcc(video->codecpar->extradata, video->codecpar->extradata_size) && !config) {
    return (*why = "the video's configuration record cannot be read"), false;
  }
  const int id = h264::free_parameter_set_id(source_sets);
  if (id < 0) return (*why = "the video uses every parameter-set id"), false;
  if (!open_x264(video, id, head, why)) return false;
  const std::vector<h264::NalUnit> head_sets =
      h264::annexb_units(head->encoder->extradata, head->encoder->extradata_size);
  head->in_band = h264::with_start_codes(head_sets);
  if (config) {
    h264::add_parameter_sets(&*config, head_sets);
    *extradata = h264::write_avcc(*config);
  } else {
    const AVCodecParameters* par = video->codecpar;
    extradata->assign(par->extradata, par->extradata + par->extradata_size);
    extradata->insert(extradata->end(), head->in_band.begin(), head->in_band.end());
  }
  return finish_opening(video, head, why);
}

bool is_clean_entry(const HeadEncoder& head, const AVPacket* packet) {
  if (!(packet->flags & AV_PKT_FLAG_KEY)) return false;
  switch (head.codec) {
    case HeadCodec::kVpx:
      return true;
    case HeadCodec::kMpeg2:
      return mpeg2_closed_group(packet->data, packet->size);
    case HeadCodec::kMpeg4:
      return mpeg4::holds_intra_vop(packet->data, packet->size);
    case HeadCodec::kHevc:
      return hevc::holds_clean_entry(packet->data, packet->size, head.length_size);
    default:
      return h264::holds_idr(packet->data, packet->size, head.length_size);
  }
}

int join_packet(const HeadEncoder& head, const AVPacket* source, AVPacket* out) {
  // An MPEG-2 group that brings its own sequence header, or an MPEG-4 I-VOP
  // its own VOL header, needs no other.
  bool needs_sets = true;
  if (head.codec == HeadCodec::kMpeg2) {
    needs_sets = !holds_start_code(source->data, source->size, kMpeg2SequenceHeader);
  } else if (head.codec == HeadCodec::kMpeg4) {
    needs_sets = !mpeg4::holds_vol(source->data, source->size);
  }
  if (head.source_sets.empty() || !needs_sets) return av_packet_ref(out, source);
  h264::Bytes bytes = head.source_sets;
  bytes.insert(bytes.end(), source->data, source->data + source->size);
  return packet_of(bytes, source, out);
}

int shape_head_packet(const HeadEncoder& head, const AVPacket* encoded, AVPacket* out) {
  if (head.codec == HeadCodec::kHevc) {
    h264::Bytes bytes;
    if (encoded->flags & AV_PKT_FLAG_KEY) bytes = head.in_band;
    const h264::Bytes units =
        hevc::in_stream_form(h264::annexb_units(encoded->data, encoded->size), head.length_size);
    bytes.insert(bytes.end(), units.begin(), units.end());
    if (const int made = packet_of(bytes, encoded, out); made < 0) return made;
    out->duration = head.frame_duration;
    return 0;
  }
  if (head.codec == HeadCodec::kVpx || head.codec == HeadCodec::kMpeg2 ||
      head.codec == HeadCodec::kMpeg4) {
    if (const int referenced = av_packet_ref(out, encoded); referenced < 0) return referenced;
    out->duration = head.frame_duration;
    return 0;
  }
  const std::vector<h264::NalUnit> units = h264::annexb_units(encoded->data, encoded->size);
  h264::Bytes bytes;
  if (head.length_size > 0) {
    bytes = h264::length_prefixed_without_parameter_sets(units, head.length_size);
  } else {
    if (encoded->flags & AV_PKT_FLAG_KEY) bytes = head.in_band;
    const h264::Bytes units_bytes = h264::with_start_codes(units);
    bytes.insert(bytes.end(), units_bytes.begin(), units_bytes.end());
  }
  if (const int made = packet_of(bytes, encoded, out); made < 0) return made;
  out->duration = head.frame_duration;
  return 0;
}

void note_head_picture(HeadEncoder* head, int64_t pts) {
  if (head->codec == HeadCodec::kHevc) head->undated_times.push_back(pts);
}

void date_head_packet(HeadEncoder* head, AVPacket* encoded) {
  if (head->codec != HeadCodec::kHevc || head->undated_times.empty()) return;
  const int64_t index = head->packets_dated++;
  if (index < head->decode_delay) {
    const int64_t step =
        av_rescale_q(1, av_inv_q(head->encoder->framerate), head->encoder->time_base);
    encoded->dts = head->undated_times.front() - (head->decode_delay - index) * step;
    return;
  }
  encoded->dts = head->undated_times.front();
  head->undated_times.pop_front();
}

bool needs_start_codes(const HeadEncoder& head, const AVOutputFormat* format) {
  return head.codec == HeadCodec::kHevc && head.length_size > 0 &&
         !(format->flags & AVFMT_GLOBALHEADER);
}

int write_with_start_codes(const HeadEncoder& head, AVPacket* packet) {
  const std::vector<h264::NalUnit> units = h264::length_prefixed_units(
      packet->data, static_cast<size_t>(packet->size), head.length_size);
  h264::Bytes bytes;
  if (hevc::lacks_sets_for_irap(units)) {
    bytes = h264::with_start_codes(h264::length_prefixed_units(
        head.source_sets.data(), head.source_sets.size(), head.length_size));
  }
  const h264::Bytes unit_bytes = h264::with_start_codes(units);
  bytes.insert(bytes.end(), unit_bytes.begin(), unit_bytes.end());
  Packet rewritten(av_packet_alloc());
  if (!rewritten) return AVERROR(ENOMEM);
  if (const int made = packet_of(bytes, packet, rewritten.get()); made < 0) return made;
  av_packet_unref(packet);
  av_packet_move_ref(packet, rewritten.get());
  return 0;
}

// The codec and NAL length of a stream with these parameters, as the entry
// points are read, without coders.
HeadEncoder entry_reader(const AVCodecParameters* par) {
  HeadEncoder entry;
  switch (par->codec_id) {
    case AV_CODEC_ID_H264: {
      const auto config = h264::is_avcc(par->extradata, par->extradata_size)
                              ? h264::read_avcc(par->extradata, par->extradata_size)
                              : std::nullopt;
      entry.length_size = config ? config->length_size : 0;
      break;
    }
    case AV_CODEC_ID_HEVC: {
      entry.codec = HeadCodec::kHevc;
      const auto config = hevc::is_hvcc(par->extradata, par->extradata_size)
                              ? hevc::read_hvcc(par->extradata, par->extradata_size)
                              : std::nullopt;
      entry.length_size = config ? config->length_size : 0;
      break;
    }
    case AV_CODEC_ID_MPEG2VIDEO:
      entry.codec = HeadCodec::kMpeg2;
      break;
    case AV_CODEC_ID_MPEG4:
      entry.codec = HeadCodec::kMpeg4;
      break;
    default:
      entry.codec = HeadCodec::kVpx;
      break;
  }
  return entry;
}

bool is_clean_entry_of(const AVCodecParameters* par, const AVPacket* packet) {
  return is_clean_entry(entry_reader(par), packet);
}

bool is_open_entry(const HeadEncoder& head, const AVPacket* packet) {
  return head.codec == HeadCodec::kHevc && (packet->flags & AV_PKT_FLAG_KEY) &&
         hevc::holds_cra(packet->data, packet->size, head.length_size);
}

bool head_hands_over_at(const AVCodecParameters* par, const AVPacket* packet) {
  const HeadEncoder entry = entry_reader(par);
  return is_clean_entry(entry, packet) || is_open_entry(entry, packet);
}

bool open_end_encoder(const AVStream* video, const std::vector<uint8_t>& configuration,
                      bool reorder, HeadEncoder* end, std::vector<uint8_t>* extradata,
                      std::string* why) {
  // The coders are opened as a head's for the stream as the output carries
  // it: its configuration, and no reordering when asked.
  std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> par(
      avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
  if (!par || avcodec_parameters_copy(par.get(), video->codecpar) < 0) {
    return (*why = "oom"), false;
  }
  av_freep(&par->extradata);
  par->extradata_size = 0;
  if (!configuration.empty()) {
    par->extradata =
        static_cast<uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return (*why = "oom"), false;
    std::memcpy(par->extradata, configuration.data(), configuration.size());
    par->extradata_size = static_cast<int>(configuration.size());
  }
  if (!reorder) par->video_delay = 0;
  // Copied as bytes: newer FFmpeg marks some of its fields deprecated, which
  // a copy member by member would name.
  AVStream as_output;
  std::memcpy(&as_output, video, sizeof as_output);
  as_output.codecpar = par.get();
  if (!open_head_encoder(&as_output, end, extradata, why)) return false;
  // The decoder reads the source as it is, reordering and all.
  end->decoder.reset();
  return open_decoder(video, end, why);
}
