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
#include "stream_specifier.h"

namespace worker {
namespace {

// What the default choice copies; data streams and attachments are left out.
bool is_copied_type(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

char type_letter(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return 'v';
    case AVMEDIA_TYPE_AUDIO:
      return 'a';
    case AVMEDIA_TYPE_SUBTITLE:
      return 's';
    case AVMEDIA_TYPE_DATA:
      return 'd';
    case AVMEDIA_TYPE_ATTACHMENT:
      return 't';
    default:
      return 0;
  }
}

std::vector<StreamFacts> facts_of_streams(const AVFormatContext* input) {
  std::vector<StreamFacts> facts(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    facts[i].type = type_letter(stream->codecpar->codec_type);
    facts[i].still = is_attached_picture(stream);
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(stream->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      facts[i].tags[tag->key] = tag->value;
    }
  }
  return facts;
}

// Whether the output container can hold the stream's codec, as far as it
// says: a muxer that cannot tell is given the stream.
bool output_holds(const AVOutputFormat* format, const AVCodecParameters* codec) {
  return avformat_query_codec(format, codec->codec_id, FF_COMPLIANCE_NORMAL) != 0;
}

// The input streams to copy, in output order, as the options choose them.
Result choose_streams(const Session& session, CutMedia& media) {
  const CutOptions& options = options_of(session);
  const AVFormatContext* input = media.input.get();
  if (options.streams == StreamChoice::kSpecifiers) {
    StreamSelection selection = select_streams(options.specifiers, facts_of_streams(input));
    if (!selection.unmatched.empty()) {
      return failed_because(VIDEOCUT_ERROR_NO_STREAM_MATCH, selection.unmatched);
    }
    if (selection.streams.empty()) return failed(VIDEOCUT_ERROR_NO_STREAMS);
    media.output_order = std::move(selection.streams);
    return go_on();
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* codec = input->streams[i]->codecpar;
    if (options.streams == StreamChoice::kDefault) {
      if (is_copied_type(codec->codec_type)) media.output_order.push_back(static_cast<int>(i));
    } else if (type_letter(codec->codec_type) != 0) {
      const bool held = output_holds(media.output_format, codec);
      (held ? media.output_order : media.left_out).push_back(static_cast<int>(i));
    }
  }
  if (options.streams == StreamChoice::kAll && media.output_order.empty()) {
    return failed(VIDEOCUT_ERROR_NO_STREAMS);
  }
  return go_on();
}

// The stream map of the chosen streams: output stream i copies input stream
// output_order[i].
Result map_streams(CutMedia& media) {
  media.stream_map = make_av_table<int32_t>(media.input->nb_streams, -1);
  if (fault_injected(Step::alloc) || !media.stream_map) return failed(VIDEOCUT_ERROR_OOM);
  media.mapped_streams = media.input->nb_streams;
  for (size_t i = 0; i < media.output_order.size(); ++i) {
    media.stream_map[media.output_order[i]] = static_cast<int32_t>(i);
  }
  return go_on();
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

// An exact start's encoded head brings parameter sets of its own, which the
// stream's configuration carries beside the source's.
bool replace_extradata(AVCodecParameters* par, const std::vector<uint8_t>& extradata) {
  if (extradata.empty()) return true;
  auto* bytes = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, extradata.data(), extradata.size());
  av_freep(&par->extradata);
  par->extradata = bytes;
  par->extradata_size = static_cast<int>(extradata.size());
  return true;
}

// One output stream per chosen input stream, in the chosen order.
Result add_streams(CutMedia& media) {
  const AVOutputFormat* format = media.output->oformat;
  for (const int i : media.output_order) {
    const AVStream* in = media.input->streams[i];
    AVStream* out = avformat_new_stream(media.output.get(), nullptr);
    if (fault_injected(Step::new_stream) || out == nullptr) return failed("cannot add stream");
    if (fault_injected(Step::codec_params) ||
        avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      return failed("cannot copy codec params");
    }
    out->codecpar->codec_tag = output_codec_tag(format, in->codecpar);
    if (!copy_stream_facts(out, in)) return failed("oom");
    if (i == media.video_stream && !replace_extradata(out->codecpar, media.video_extradata)) {
      return failed("oom");
    }
    if (i == media.video_stream && media.video_codec_tag != 0) {
      out->codecpar->codec_tag = media.video_codec_tag;
    }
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
  media.output_format = media.output->oformat;
  // Every write of the output, and of the muxers nested in it, polls the
  // cancel flag, and every file it opens is recorded for the clean-up.
  media.output->interrupt_callback = interrupt_callback(&media.interrupt);
  record_output_files(media.output.get(), media.output_files);
  if (Result result = choose_streams(session, media); !result.goes_on()) return result;
  if (Result result = map_streams(media); !result.goes_on()) return result;
  if (!copy_container_tags(media.output.get(), media.input.get())) return failed("oom");
  return add_streams(media);
}

Result open_output_file(const Session& session, CutMedia& media) {
  if (media.output->oformat->flags & AVFMT_NOFILE) return go_on();
  if (fault_injected(Step::output_open)) return failed("cannot open output file");
  if (const int opened = open_output_io(media.output.get(), session.out_path); opened < 0) {
    return failed("cannot open output file", opened);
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
  if (fault_injected(Step::open_input) || !media.input) return failed("cannot open input", error);
  if (fault_injected(Step::stream_info)) return failed("no stream info");
  if (const int read = avformat_find_stream_info(media.input.get(), nullptr); read < 0) {
    return failed("no stream info", read);
  }
  return go_on();
}

int64_t file_start_ms(const AVFormatContext* input) {
  if (input->start_time == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(input->start_time, kMicroseconds, kMilliseconds);
}

Result plan_output(const Session& session, CutMedia& media) {
  media.output_format = av_guess_format(nullptr, session.out_path, nullptr);
  if (media.output_format == nullptr) return failed("cannot create output context");
  if (Result result = choose_streams(session, media); !result.goes_on()) return result;
  if (Result result = map_streams(media); !result.goes_on()) return result;
  choose_video_stream(media);
  return go_on();
}

Result open_output(const Session& session, CutMedia& media) {
  if (Result result = create_output(session, media); !result.goes_on()) return result;
  if (Result result = open_output_file(session, media); !result.goes_on()) return result;
  if (fault_injected(Step::header)) return failed("cannot write header");
  if (const int written = avformat_write_header(media.output.get(), nullptr); written < 0) {
    return failed("cannot write header", written);
  }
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
    return failed("cannot write trailer", trailer < 0 ? trailer : closed);
  }
  return go_on();
}

}  // namespace worker
