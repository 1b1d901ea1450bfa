// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a cut's input and creating and opening its output.

#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "cut_job.h"
#include "cut_rules.h"
#include "fault_injection.h"
#include "ffmpeg_compat.h"

namespace worker {
namespace {

bool is_copied_type(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

void choose_video_stream(CutMedia& media) {
  for (unsigned i = 0; i < media.mapped_streams && media.video_stream < 0; ++i) {
    if (media.stream_map[i] >= 0 && is_moving_video(media.input->streams[i])) {
      media.video_stream = i;
    }
  }
}

// Every tag but the timecode, which names the input's first frame and would
// be wrong for a cut's; the MP4 and MOV muxers would also write it as a
// timecode track of their own, a data stream the cut does not copy.
bool copy_tags(AVDictionary** out, const AVDictionary* in) {
  return av_dict_copy(out, in, 0) >= 0 && av_dict_set(out, "timecode", nullptr, 0) >= 0;
}

// The input's codec tag when the output muxer maps that tag to the same
// codec (so hvc1 HEVC stays hvc1 in MP4 and MOV); else 0, and the muxer
// chooses its own. A muxer without a tag table (DASH, HLS, segments) wraps
// another muxer, which would refuse a tag of the input's container.
uint32_t output_codec_tag(const AVOutputFormat* format, const AVCodecParameters* in) {
  const AVCodecTag* const* tags = format->codec_tag;
  if (tags != nullptr && in->codec_tag != 0 &&
      av_codec_get_id(tags, in->codec_tag) == in->codec_id) {
    return in->codec_tag;
  }
  return 0;
}

// What a stream says about itself beyond its codec parameters: tags,
// dispositions, side data, aspect ratio and frame rates; and its time base,
// which the muxer keeps where it can, so that timestamps keep their scale.
bool copy_stream_facts(AVStream* out, const AVStream* in) {
  if (!copy_tags(&out->metadata, in->metadata)) return false;
  if (!copy_stream_side_data(out, in)) return false;
  out->disposition = in->disposition;
  out->sample_aspect_ratio = in->sample_aspect_ratio;
  out->avg_frame_rate = in->avg_frame_rate;
  out->r_frame_rate = in->r_frame_rate;
  out->time_base = in->time_base;
  return true;
}

// One output stream per video, audio and subtitle stream, in input order;
// other streams are dropped.
Result add_streams(CutMedia& media) {
  const AVOutputFormat* format = media.output->oformat;
  for (unsigned i = 0; i < media.mapped_streams; ++i) {
    const AVStream* in = media.input->streams[i];
    if (!is_copied_type(in->codecpar->codec_type)) continue;
    AVStream* out = avformat_new_stream(media.output.get(), nullptr);
    if (fault_injected(Step::new_stream) || out == nullptr) return failed("cannot add stream");
    if (fault_injected(Step::codec_params) ||
        avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      return failed("cannot copy codec params");
    }
    out->codecpar->codec_tag = output_codec_tag(format, in->codecpar);
    if (!copy_stream_facts(out, in)) return failed("oom");
    media.stream_map[i] = out->index;
  }
  choose_video_stream(media);
  return go_on();
}

// The container's tags (title, artist, location, creation time ...); the
// input's duration would be wrong for a cut, and the muxer names itself as
// the encoder.
bool copy_container_tags(AVFormatContext* output, const AVFormatContext* input) {
  return copy_tags(&output->metadata, input->metadata) &&
         av_dict_set(&output->metadata, "duration", nullptr, 0) >= 0;
}

Result create_output(const Session& session, CutMedia& media) {
  AVFormatContext* context = nullptr;
  // The return code is not needed: a context exists exactly when it worked.
  avformat_alloc_output_context2(&context, nullptr, nullptr, session.out_path);
  media.output.reset(context);
  if (fault_injected(Step::output_context) || !media.output) {
    return failed("cannot create output context");
  }
  // Every write of the output, and of the muxers nested in it, polls the
  // cancel flag, and every file it opens is recorded for the clean-up.
  media.output->interrupt_callback = interrupt_callback(&media.interrupt);
  record_output_files(media.output.get(), media.output_files);
  media.stream_map = make_av_table<int32_t>(media.input->nb_streams, -1);
  if (fault_injected(Step::alloc) || !media.stream_map) return failed("oom");
  media.mapped_streams = media.input->nb_streams;
  if (!copy_container_tags(media.output.get(), media.input.get())) return failed("oom");
  return add_streams(media);
}

// QuickTime keys of the mdta form (com.apple.quicktime.make, model,
// location.ISO6709, creationdate ...) are dotted names; the MOV and MP4
// muxers write them only when told to, and would otherwise drop them.
bool has_dotted_tags(const AVDictionary* tags) {
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (std::strchr(entry->key, '.') != nullptr) return true;
  }
  return false;
}

// The muxers of the MOV family, which share the movflags option.
bool is_mov_muxer(const AVOutputFormat* format) {
  for (const char* name : {"mov", "mp4", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"}) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

// The header's options: the muxer's metadata keys where the input has them.
bool header_options(CutMedia& media, Dictionary& options) {
  if (!is_mov_muxer(media.output->oformat) || !has_dotted_tags(media.input->metadata)) {
    return true;
  }
  // Written as keys, the input's file type would stand beside the output's
  // own, and readers take it for the output's.
  for (const char* key : {"major_brand", "minor_version", "compatible_brands"}) {
    if (av_dict_set(&media.output->metadata, key, nullptr, 0) < 0) return false;
  }
  AVDictionary* set = nullptr;
  const int result = av_dict_set(&set, "movflags", "+use_metadata_tags", 0);
  options.reset(set);
  return result >= 0;
}

Result open_output_file(const Session& session, CutMedia& media) {
  if (media.output->oformat->flags & AVFMT_NOFILE) return go_on();
  if (fault_injected(Step::output_open) ||
      open_output_io(media.output.get(), session.out_path) < 0) {
    return failed("cannot open output file");
  }
  media.output_opened = true;
  return go_on();
}

}  // namespace

Result open_input(const Session& session, CutMedia& media) {
  int error = 0;
  media.interrupt.cancel = &session.cancel;
  GuardedInput opened = open_guarded_input(session.in_path, &media.interrupt, &error);
  media.input_stream = std::move(opened.stream_fd);
  media.input = std::move(opened.context);
  if (fault_injected(Step::open_input) || !media.input) return failed("cannot open input");
  if (fault_injected(Step::stream_info) ||
      avformat_find_stream_info(media.input.get(), nullptr) < 0) {
    return failed("no stream info");
  }
  return go_on();
}

Result open_output(const Session& session, CutMedia& media) {
  if (Result result = create_output(session, media); !result.goes_on()) return result;
  if (Result result = open_output_file(session, media); !result.goes_on()) return result;
  Dictionary options;
  if (!header_options(media, options)) return failed("oom");
  AVDictionary* given = options.release();
  const int written =
      fault_injected(Step::header) ? -1 : avformat_write_header(media.output.get(), &given);
  options.reset(given);  // what the muxer did not take
  if (written < 0) return failed("cannot write header");
  media.header_written = true;
  return go_on();
}

// The HLS muxer frees the writer of its current segment only in its
// trailer, so it gets one; other muxers are freed as they stand (DASH's
// trailer divides by a segment duration that an early stop leaves 0).
// After a cancel the interrupt callback makes the trailer's writes return
// at once.
void abandon_output(CutMedia& media) {
  if (!media.header_written || std::strcmp(media.output->oformat->name, "hls") != 0) return;
  media.header_written = false;
  av_write_trailer(media.output.get());
}

// Output chapters are taken by the context and freed with it; the muxers
// that keep chapters (Matroska, MP4, MOV) write ones added after the header
// with the trailer.
Result copy_chapters(CutMedia& media, int64_t offset, AVRational offset_base, int64_t cut_end_ms) {
  const AVFormatContext* input = media.input.get();
  AVFormatContext* output = media.output.get();
  if (input->nb_chapters == 0) return go_on();
  void* table = av_realloc_array(output->chapters, output->nb_chapters + input->nb_chapters,
                                 sizeof *output->chapters);
  if (table == nullptr) return failed("oom");
  output->chapters = static_cast<AVChapter**>(table);
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* in = input->chapters[i];
    const int64_t cut_end =
        cut_end_ms > 0 ? av_rescale_q(cut_end_ms, kMilliseconds, in->time_base) : INT64_MAX;
    const std::optional<Span> span = chapter_in_cut(
        {in->start, in->end}, av_rescale_q(offset, offset_base, in->time_base), cut_end);
    if (!span) continue;
    auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (out == nullptr) return failed("oom");
    output->chapters[output->nb_chapters++] = out;
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = span->start;
    out->end = span->end;
    if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return failed("oom");
  }
  return go_on();
}

// A trailer that did not reach the disk leaves a file players cannot read.
Result finish_output(CutMedia& media) {
  const int trailer = av_write_trailer(media.output.get());
  media.header_written = false;
  int closed = 0;
  if (media.output_opened) {
    closed = media.output->pb->error;
    const int close_result = avio_closep(&media.output->pb);
    if (closed >= 0) closed = close_result;
  }
  // A segment or image the muxer wrote and closed on the way counts too.
  if (closed >= 0 && media.output_files != nullptr) closed = media.output_files->close_error;
  if (fault_injected(Step::trailer) || trailer < 0 || closed < 0) {
    return failed("cannot write trailer");
  }
  return go_on();
}

}  // namespace worker
