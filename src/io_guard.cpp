// SPDX-License-Identifier: LGPL-2.1-or-later
#include "io_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/time.h>
}

namespace {

// A demuxer that opens further resources named inside the file, and the
// extensions a host uses to say it means one: a playlist or script saved
// under a media file's name must not reach what it lists.
struct ReferenceFormat {
  const char* name;
  const char* extensions;
};

// From libavformat's demuxers whose header opens nested I/O: playlists and
// manifests (segments), concatenation scripts (listed files), composition
// playlists (assets), sidecar indexes (the subtitle stream beside them),
// multi-file recordings (the numbered parts) and session descriptions
// (network streams).
constexpr ReferenceFormat kReferenceFormats[] = {
    {"hls", "m3u8,m3u"}, {"dash", "mpd"}, {"concat", "ffconcat"}, {"imf", "xml"},
    {"vobsub", "idx"},   {"mlv", "mlv"},  {"sdp", "sdp"},
};

constexpr size_t kExtensionCapacity = 32;
// Far more than any real master playlist's variants and renditions.
constexpr int kMaxOpensWhileOpening = 1024;

const ReferenceFormat* reference_format(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ReferenceFormat& format : kReferenceFormats) {
    if (std::strcmp(format.name, name) == 0) return &format;
  }
  return nullptr;
}

bool is_network_url(const char* url) {
  const char* protocol = avio_find_protocol_name(url);
  return protocol != nullptr && std::strcmp(protocol, "file") != 0;
}

// The extension of the last path element, without a URL's query or
// fragment; empty when there is none.
std::string path_extension(const char* path) {
  std::string name(path);
  if (is_network_url(path)) name = name.substr(0, name.find_first_of("?#"));
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.size() - dot > kExtensionCapacity) return {};
  return name.substr(dot + 1);
}

// Every demuxer's name but those of the reference formats that path does not
// name, as libavformat's format whitelist; av_malloc'ed, nullptr when
// allocation fails.
char* allowed_formats(const char* path) {
  std::string list;
  void* iterator = nullptr;
  while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
    if (opens_other_resources(format->name) && !path_names_format(path, format->name)) continue;
    if (!list.empty()) list += ',';
    list += format->name;
  }
  return av_strdup(list.c_str());
}

// Every byte the input has read: its own and its nested inputs'.
int64_t bytes_delivered(const InterruptState& state) {
  const AVFormatContext* watched = state.watched;
  int64_t bytes = watched != nullptr && watched->pb != nullptr ? watched->pb->bytes_read : 0;
  bytes += state.closed_nested_bytes;
  for (const AVIOContext* nested : state.nested) {
    if (nested != nullptr) bytes += nested->bytes_read;
  }
  return bytes;
}

int interrupt_check(void* opaque) {
  auto* state = static_cast<InterruptState*>(opaque);
  if (state->cancel != nullptr && state->cancel->load(std::memory_order_relaxed)) return 1;
  if (state->stall_limit_us <= 0 && state->deadline_us <= 0) return 0;
  const int64_t now = av_gettime_relative();
  if (state->deadline_us > 0 && now > state->deadline_us) {
    state->gave_up = true;
    return 1;
  }
  if (state->stall_limit_us <= 0) return 0;
  const int64_t bytes = bytes_delivered(*state);
  if (bytes != state->bytes_seen) {
    state->bytes_seen = bytes;
    state->last_delivery_us = now;
    return 0;
  }
  if (now - state->last_delivery_us <= state->stall_limit_us) return 0;
  state->gave_up = true;
  return 1;
}

// The most bytes one of the input's parsers holds without having found a
// packet's end, and its stream. A parser that is handed whole frames holds
// nothing.
std::pair<int64_t, int> largest_gathering(const AVFormatContext* input) {
  std::pair<int64_t, int> largest{0, -1};
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParserContext* parser = av_stream_get_parser(input->streams[i]);
    if (parser == nullptr || (parser->flags & PARSER_FLAG_COMPLETE_FRAMES)) continue;
    const int64_t gathered = parser->cur_offset - parser->next_frame_offset;
    if (gathered > largest.first) largest = {gathered, static_cast<int>(i)};
  }
  return largest;
}

// A parser gathers what it reads until it finds where a packet ends, and
// libavformat's probe size counts only the packets it gives out: over a run
// of bytes that holds no packet end, the gathering grows with the file (to
// 2 GiB, and a read error or a cancel then makes the parser scan and copy
// it all). Past the limit the input ends where the gathering began.
bool reads_past_input_end(InterruptState& state) {
  const AVFormatContext* input = state.watched;
  if (input == nullptr || input->pb == nullptr) return false;
  if (state.input_end_position < 0) {
    const auto [gathered, stream] = largest_gathering(input);
    if (gathered <= kGatherLimitBytes) return false;
    state.input_end_position = std::max<int64_t>(0, input->pb->pos - gathered);
    state.gathering_stream = stream;
  }
  return input->pb->pos >= state.input_end_position;
}

int input_interrupt_check(void* opaque) {
  if (interrupt_check(opaque)) return 1;
  return reads_past_input_end(*static_cast<InterruptState*>(opaque));
}

using OpenFunction = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// libavformat's own open, which applies the protocol whitelists.
OpenFunction default_open() {
  static const OpenFunction open = [] {
    AVFormatContext* context = avformat_alloc_context();
    const OpenFunction function = context != nullptr ? context->io_open : nullptr;
    avformat_free_context(context);
    return function;
  }();
  return open;
}

using CloseFunction = int (*)(AVFormatContext*, AVIOContext*);

CloseFunction default_close() {
  static const CloseFunction close = [] {
    AVFormatContext* context = avformat_alloc_context();
    const CloseFunction function = context != nullptr ? context->io_close2 : nullptr;
    avformat_free_context(context);
    return function;
  }();
  return close;
}

void watch_nested(InterruptState& state, AVIOContext* nested) {
  for (AVIOContext*& slot : state.nested) {
    if (slot == nullptr) {
      slot = nested;
      return;
    }
  }
}

// The input's opens, counted while its header is read, and the nested
// inputs it opens (not its own file) watched for the stall clock. A demuxer
// may hand the function on to a context of its own, without the state.
int counted_open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                 AVDictionary** options) {
  auto* state = static_cast<InterruptState*>(context->opaque);
  if (state != nullptr && state->opens_left == 0) return AVERROR(EMLINK);
  if (state != nullptr && state->opens_left > 0) --state->opens_left;
  const int result = default_open()(context, pb, url, flags, options);
  if (result >= 0 && state != nullptr && state->watched == context && pb != &context->pb) {
    watch_nested(*state, *pb);
  }
  return result;
}

int counted_close(AVFormatContext* context, AVIOContext* pb) {
  auto* state = static_cast<InterruptState*>(context->opaque);
  if (state != nullptr && state->watched == context) {
    for (AVIOContext*& slot : state->nested) {
      if (slot != nullptr && slot == pb) {
        state->closed_nested_bytes += pb->bytes_read;
        slot = nullptr;
      }
    }
  }
  return default_close()(context, pb);
}

// The descriptor FFmpeg's pipe protocol reads for url, as it parses it.
int pipe_descriptor(const char* url) {
  const char* rest = nullptr;
  if (!av_strstart(url, "pipe:", &rest)) return -1;
  char* end = nullptr;
  const long fd = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0') return 0;
  return fd >= 0 && fd <= INT32_MAX ? static_cast<int>(fd) : -1;
}

bool is_fifo(const struct stat& status) {
  return S_ISFIFO(status.st_mode);
}

// A FIFO or pipe input on a descriptor of its own, non-blocking, so that a
// read with nothing to read returns at once and FFmpeg's retry loop polls the
// interrupt callback. Opening a named FIFO waits for its writer: no callback
// can interrupt that open. An empty holder for every other input.
OwnedFd open_stream_input(const char* url) {
  struct stat status;
  const int pipe_fd = pipe_descriptor(url);
  if (pipe_fd >= 0) {
    if (fstat(pipe_fd, &status) != 0 || !is_fifo(status)) return {};
    // A description of the library's own: the host's stays as it was.
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", pipe_fd);
    return OwnedFd(open(own, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  const std::optional<std::string> local = local_file_path(url);
  if (!local || stat(local->c_str(), &status) != 0 || !is_fifo(status)) return {};
  OwnedFd fd(open(local->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// Replaces a symbolic link at path instead of writing through it, and opens
// without following one, so that only the named file is created or
// truncated. A descriptor, or -1 with errno set.
int create_without_following(const char* path) {
  struct stat status;
  if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode) && unlink(path) != 0) return -1;
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void record(OutputFiles* files, const std::string& path, const struct stat& status) {
  for (CreatedFile& file : files->files) {
    if (file.path == path) {
      file.device = status.st_dev;
      file.inode = status.st_ino;
      return;
    }
  }
  files->files.push_back({path, status.st_dev, status.st_ino});
}

int recorded_open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) {
  const std::optional<std::string> local =
      (flags & AVIO_FLAG_WRITE) ? local_file_path(url) : std::nullopt;
  if (!local) return avio_open2(pb, url, flags, &context->interrupt_callback, options);
  OwnedFd fd(create_without_following(local->c_str()));
  if (fd.get() < 0) return AVERROR(errno);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return AVERROR(errno);
  // Character devices and FIFOs are written to, never deleted or measured.
  auto* files = static_cast<OutputFiles*>(context->opaque);
  if (S_ISREG(status.st_mode) && files != nullptr) record(files, *local, status);
  // The file protocol reopens the very file just created, whatever now
  // stands at its path; without /proc, the path it was just created at.
  char own[64];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd.get());
  if (access(own, F_OK) != 0)
    return avio_open2(pb, url, flags, &context->interrupt_callback, options);
  std::snprintf(own, sizeof own, "file:/proc/self/fd/%d", fd.get());
  return avio_open2(pb, own, flags, &context->interrupt_callback, options);
}

int recorded_close(AVFormatContext* context, AVIOContext* pb) {
  const int result = avio_close(pb);
  auto* files = static_cast<OutputFiles*>(context->opaque);
  if (result < 0 && files != nullptr && files->close_error == 0) files->close_error = result;
  return result;
}

// Local types, so that the containers' code stays inside the library
// instead of joining its exported symbols.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};

// The created files still standing, each once, with the path it stands at:
// at a recorded path, at the output's own path, or under another name in a
// directory the output wrote to (muxers write a manifest or a segment
// under a temporary name and rename it).
template <typename Visit>
void for_each_created(const OutputFiles& files, const char* out_url, Visit visit) {
  std::set<FileIdentity> unvisited;
  std::set<std::string, PathOrder> directories;
  for (const CreatedFile& file : files.files) {
    unvisited.insert({file.device, file.inode});
    const size_t slash = file.path.find_last_of('/');
    directories.insert(slash == std::string::npos ? "." : file.path.substr(0, slash + 1));
  }
  auto consider = [&](const std::string& path) {
    struct stat status;
    if (unvisited.empty() || lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (unvisited.erase({status.st_dev, status.st_ino}) > 0) visit(path, status);
  };
  for (const CreatedFile& file : files.files) consider(file.path);
  if (const std::optional<std::string> out = local_file_path(out_url)) consider(*out);
  // Only a file renamed since it was opened is looked for.
  for (const std::string& directory : directories) {
    if (unvisited.empty()) break;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) continue;
    while (const dirent* entry = unvisited.empty() ? nullptr : readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        consider(directory == "." ? name : std::string(directory).append(name));
    }
    closedir(listing);
  }
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

AVIOInterruptCB interrupt_callback(InterruptState* state) {
  return {interrupt_check, state};
}

bool is_gathered_run(const InterruptState& state, const AVPacket* packet) {
  return state.gathering_stream >= 0 && packet->stream_index == state.gathering_stream &&
         packet->size > kGatherLimitBytes;
}

void note_delivery(InterruptState& state) {
  state.last_delivery_us = av_gettime_relative();
}

bool opens_other_resources(const char* format_name) {
  return reference_format(format_name) != nullptr;
}

bool path_names_format(const char* path, const char* format_name) {
  const ReferenceFormat* format = reference_format(format_name);
  if (format == nullptr) return true;
  const std::string extension = path_extension(path);
  return !extension.empty() && av_match_name(extension.c_str(), format->extensions);
}

GuardedInput open_guarded_input(const char* path, InterruptState* interrupt, int* error) {
  GuardedInput input;
  input.stream_fd = open_stream_input(path);
  char stream_url[32];
  std::snprintf(stream_url, sizeof stream_url, "pipe:%d", input.stream_fd.get());
  const char* url = input.stream_fd.get() >= 0 ? stream_url : path;

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    *error = AVERROR(ENOMEM);
    return input;
  }
  context->interrupt_callback = {input_interrupt_check, interrupt};
  // Checked by libavformat after probing and before the format's header is
  // read, so a refused playlist opens nothing it lists.
  context->format_whitelist = allowed_formats(path);
  if (context->format_whitelist == nullptr) {
    avformat_free_context(context);
    *error = AVERROR(ENOMEM);
    return input;
  }
  interrupt->opens_left = kMaxOpensWhileOpening;
  if (default_open() != nullptr && default_close() != nullptr) {
    context->opaque = interrupt;
    context->io_open = counted_open;
    context->io_close2 = counted_close;
  }
  interrupt->watched = context;
  note_delivery(*interrupt);
  *error = avformat_open_input(&context, url, nullptr, nullptr);
  interrupt->opens_left = -1;
  if (*error < 0) {
    interrupt->watched = nullptr;  // libavformat has freed the context
    for (AVIOContext*& nested : interrupt->nested) nested = nullptr;
    return input;
  }
  input.context.reset(context);
  return input;
}

std::optional<std::string> local_file_path(const char* url) {
  const char* protocol = avio_find_protocol_name(url);
  if (protocol == nullptr || std::strcmp(protocol, "file") != 0) return std::nullopt;
  const char* rest = url;
  av_strstart(url, "file:", &rest);
  return std::string(rest);
}

bool is_same_file(const char* in_url, const char* out_url) {
  const std::optional<std::string> in = local_file_path(in_url);
  const std::optional<std::string> out = local_file_path(out_url);
  if (!in || !out) return false;
  struct stat first, second;
  if (stat(in->c_str(), &first) != 0 || stat(out->c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void record_output_files(AVFormatContext* output, OutputFiles* files) {
  output->opaque = files;
  output->io_open = recorded_open;
  output->io_close2 = recorded_close;
}

int open_output_io(AVFormatContext* output, const char* url) {
  return output->io_open(output, &output->pb, url, AVIO_FLAG_WRITE, nullptr);
}

int64_t created_size(const OutputFiles& files, const char* out_url) {
  int64_t total = 0;
  for_each_created(files, out_url,
                   [&](const std::string&, const struct stat& status) { total += status.st_size; });
  return total;
}

void remove_created(const OutputFiles& files, const char* out_url) {
  for_each_created(files, out_url,
                   [](const std::string& path, const struct stat&) { unlink(path.c_str()); });
}
