// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a cut's input and creating and opening its output.

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "cut_job.h"
#include "cut_rules.h"
#include "fault_injection.h"
#include "ffmpeg_compat.h"
#include "stream_choice.h"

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
// says: a muxer that cannot tell is given the stream. Attachments (fonts)
// are written by the Matroska muxer alone, which does not list them among
// its codecs.
bool output_holds(const AVOutputFormat* format, const AVCodecParameters* codec) {
  if (codec->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
    return std::strcmp(format->name, "matroska") == 0;
  }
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
      const bool held = output_holds(media.output_format, codec) ||
                        (options.subtitles == SubtitleChoice::kConvert &&
                         can_convert_subtitles(media.output_format, codec));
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

// Subtitles converted on request: text the output cannot hold as it is.
bool converts(const Session& session, const AVOutputFormat* format, const AVStream* in) {
  return options_of(session).subtitles == SubtitleChoice::kConvert &&
         !output_holds(format, in->codecpar) && can_convert_subtitles(format, in->codecpar);
}

// One output stream per chosen input stream, in the chosen order.
Result add_streams(const Session& session, CutMedia& media) {
  const AVOutputFormat* format = media.output->oformat;
  for (const int i : media.output_order) {
    const AVStream* in = media.input->streams[i];
    AVStream* out = avformat_new_stream(media.output.get(), nullptr);
    if (fault_injected(Step::new_stream) || out == nullptr)
      return failed(VIDEOCUT_ERROR_ADD_STREAM);
    if (converts(session, format, in)) {
      if (Result result = add_subtitle_converter(media, in, out); !result.goes_on()) {
        return result;
      }
    } else if (fault_injected(Step::codec_params) ||
               avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      return failed(VIDEOCUT_ERROR_CODEC_PARAMS);
    } else {
      out->codecpar->codec_tag = output_codec_tag(format, in->codecpar);
      forget_negative_channel_count(out->codecpar);
    }
    if (!copy_stream_facts(out, in)) return failed(VIDEOCUT_ERROR_OOM);
    if (i == media.video_stream && !replace_extradata(out->codecpar, media.video_extradata)) {
      return failed(VIDEOCUT_ERROR_OOM);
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
    return failed(VIDEOCUT_ERROR_OUTPUT_CONTEXT);
  }
  media.output_format = media.output->oformat;
  // Every write of the output, and of the muxers nested in it, polls the
  // cancel flag, and every file it opens is recorded for the clean-up.
  media.output->interrupt_callback = interrupt_callback(&media.interrupt);
  if (!record_output_files(media.output.get(), media.output_files))
    return failed(VIDEOCUT_ERROR_OOM);
  if (Result result = choose_streams(session, media); !result.goes_on()) return result;
  if (Result result = map_streams(media); !result.goes_on()) return result;
  if (!copy_container_tags(media.output.get(), media.input.get()))
    return failed(VIDEOCUT_ERROR_OOM);
  return add_streams(session, media);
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

// A local output's directory is taken now. A muxer with a file of its own
// gets a new file there; one that writes files of its own is handed the
// directory by its handle, so that every name it forms is opened there.
Result open_output_file(const Session& session, CutMedia& media) {
  AVFormatContext* output = media.output.get();
  const bool own_file = !(output->oformat->flags & AVFMT_NOFILE);
  if (fault_injected(Step::output_open)) return failed(VIDEOCUT_ERROR_OPEN_OUTPUT);
  if (const int prepared = prepare_output_files(media.output_files, session.out_path, own_file);
      prepared < 0) {
    return failed(VIDEOCUT_ERROR_OPEN_OUTPUT, prepared);
  }
  if (!own_file) {
    const std::string& url = media.output_files->muxer_url;
    if (url.empty()) return go_on();
    char* copy = av_strdup(url.c_str());
    if (copy == nullptr) return failed(VIDEOCUT_ERROR_OOM);
    av_free(output->url);
    output->url = copy;
    return go_on();
  }
  if (const int opened = open_output_io(output, session.out_path); opened < 0) {
    return failed(VIDEOCUT_ERROR_OPEN_OUTPUT, opened);
  }
  media.output_opened = true;
  return go_on();
}

}  // namespace

Result open_input(const Session& session, CutMedia& media) {
  int error = 0;
  media.interrupt.cancel = &session.cancel;
  GuardedInput opened = open_guarded_input(session.in_path, &media.interrupt, &error);
  media.input_stream = std::move(opened.stream);
  media.input = std::move(opened.context);
  if (fault_injected(Step::open_input) || !media.input)
    return failed(VIDEOCUT_ERROR_OPEN_INPUT, error);
  if (fault_injected(Step::stream_info)) return failed(VIDEOCUT_ERROR_STREAM_INFO);
  if (const int read = read_stream_info(media.input.get()); read < 0) {
    return failed(VIDEOCUT_ERROR_STREAM_INFO, read);
  }
  return go_on();
}

int64_t file_start_ms(const AVFormatContext* input) {
  if (input->start_time == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(input->start_time, kMicroseconds, kMilliseconds);
}

Result plan_output(const Session& session, CutMedia& media) {
  media.output_format = av_guess_format(nullptr, session.out_path, nullptr);
  if (media.output_format == nullptr) return failed(VIDEOCUT_ERROR_OUTPUT_CONTEXT);
  if (Result result = choose_streams(session, media); !result.goes_on()) return result;
  if (Result result = map_streams(media); !result.goes_on()) return result;
  choose_video_stream(media);
  return go_on();
}

Result open_output(const Session& session, CutMedia& media) {
  if (Result result = create_output(session, media); !result.goes_on()) return result;
  if (Result result = open_output_file(session, media); !result.goes_on()) return result;
  Dictionary options;
  if (!header_options(media, options)) return failed(VIDEOCUT_ERROR_OOM);
  AVDictionary* given = options.release();
  const int written =
      fault_injected(Step::header) ? -1 : avformat_write_header(media.output.get(), &given);
  options.reset(given);  // what the muxer did not take
  if (written < 0) return failed(VIDEOCUT_ERROR_WRITE_HEADER, written);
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
bool grow_chapter_table(AVFormatContext* output, unsigned more) {
  void* table =
      av_realloc_array(output->chapters, output->nb_chapters + more, sizeof *output->chapters);
  if (table == nullptr) return false;
  output->chapters = static_cast<AVChapter**>(table);
  return true;
}

// A new chapter taken by the output; nullptr when memory ran out. The table
// has room for it.
AVChapter* new_chapter(AVFormatContext* output) {
  auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
  if (chapter != nullptr) output->chapters[output->nb_chapters++] = chapter;
  return chapter;
}

Result copy_chapters(CutMedia& media, int64_t offset, int64_t floor, AVRational offset_base,
                     int64_t cut_end_ms) {
  const AVFormatContext* input = media.input.get();
  AVFormatContext* output = media.output.get();
  if (input->nb_chapters == 0) return go_on();
  if (!grow_chapter_table(output, input->nb_chapters)) return failed(VIDEOCUT_ERROR_OOM);
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* in = input->chapters[i];
    const int64_t cut_end =
        cut_end_ms > 0 ? av_rescale_q(cut_end_ms, kMilliseconds, in->time_base) : INT64_MAX;
    const std::optional<Span> span =
        chapter_in_range({in->start, in->end}, av_rescale_q(offset, offset_base, in->time_base),
                         av_rescale_q(floor, offset_base, in->time_base), cut_end);
    if (!span) continue;
    AVChapter* out = new_chapter(output);
    if (out == nullptr) return failed(VIDEOCUT_ERROR_OOM);
    // A join lists a chapter once per range it reaches: ids are numbered.
    out->id = media.numbered_chapters ? output->nb_chapters : in->id;
    out->time_base = in->time_base;
    out->start = span->start;
    out->end = span->end;
    if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return failed(VIDEOCUT_ERROR_OOM);
  }
  return go_on();
}

Result add_chapter(CutMedia& media, int64_t start_ms, int64_t end_ms, const std::string& title) {
  AVFormatContext* output = media.output.get();
  if (!grow_chapter_table(output, 1)) return failed(VIDEOCUT_ERROR_OOM);
  AVChapter* chapter = new_chapter(output);
  if (chapter == nullptr) return failed(VIDEOCUT_ERROR_OOM);
  chapter->id = output->nb_chapters;
  chapter->time_base = kMilliseconds;
  chapter->start = start_ms;
  chapter->end = end_ms;
  if (!title.empty() && av_dict_set(&chapter->metadata, "title", title.c_str(), 0) < 0) {
    return failed(VIDEOCUT_ERROR_OOM);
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
    return failed(VIDEOCUT_ERROR_WRITE_TRAILER, trailer < 0 ? trailer : closed);
  }
  return go_on();
}

}  // namespace worker
