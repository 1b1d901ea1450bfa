// Opening a cut's input and creating and opening its output.

#include "cut_job.h"
#include "fault_injection.h"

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

// One output stream per video, audio and subtitle stream, in input order;
// other streams are dropped. The muxer chooses its own codec tags.
Result add_streams(CutMedia& media) {
  for (unsigned i = 0; i < media.mapped_streams; ++i) {
    const AVStream* in = media.input->streams[i];
    if (!is_copied_type(in->codecpar->codec_type)) continue;
    AVStream* out = avformat_new_stream(media.output.get(), nullptr);
    if (fault_injected(Step::new_stream) || out == nullptr) return failed("cannot add stream");
    if (fault_injected(Step::codec_params) ||
        avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      return failed("cannot copy codec params");
    }
    out->codecpar->codec_tag = 0;
    media.stream_map[i] = out->index;
  }
  choose_video_stream(media);
  return go_on();
}

Result create_output(const Session& session, CutMedia& media) {
  AVFormatContext* context = nullptr;
  // The return code is not needed: a context exists exactly when it worked.
  avformat_alloc_output_context2(&context, nullptr, nullptr, session.out_path);
  media.output.reset(context);
  if (fault_injected(Step::output_context) || !media.output) {
    return failed("cannot create output context");
  }
  media.stream_map = make_av_table<int32_t>(media.input->nb_streams, -1);
  if (fault_injected(Step::alloc) || !media.stream_map) return failed("oom");
  media.mapped_streams = media.input->nb_streams;
  return add_streams(media);
}

Result open_output_file(const Session& session, CutMedia& media) {
  if (media.output->oformat->flags & AVFMT_NOFILE) return go_on();
  if (fault_injected(Step::output_open) ||
      avio_open(&media.output->pb, session.out_path, AVIO_FLAG_WRITE) < 0) {
    return failed("cannot open output file");
  }
  media.output_opened = true;
  return go_on();
}

}  // namespace

Result open_input(const Session& session, CutMedia& media) {
  int error = 0;
  media.input = open_input_file(session.in_path, &error);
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
  if (fault_injected(Step::header) || avformat_write_header(media.output.get(), nullptr) < 0) {
    return failed("cannot write header");
  }
  return go_on();
}

// A trailer that did not reach the disk leaves a file players cannot read.
Result finish_output(CutMedia& media) {
  const int trailer = av_write_trailer(media.output.get());
  int closed = 0;
  if (media.output_opened) {
    closed = media.output->pb->error;
    const int close_result = avio_closep(&media.output->pb);
    if (closed >= 0) closed = close_result;
  }
  if (fault_injected(Step::trailer) || trailer < 0 || closed < 0) {
    return failed("cannot write trailer");
  }
  return go_on();
}

}  // namespace worker
