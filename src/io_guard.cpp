// SPDX-License-Identifier: LGPL-2.1-or-later
#include "io_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/random_seed.h>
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

// Protocols that read or write exactly the resource their name gives: local
// files, descriptors, inline data and network peers. The wrappers (cache,
// async, subfile, concat, crypto, md5, tee ...) reach a resource named
// inside them, or write something other than the data, and are left out; so
// is any protocol a later FFmpeg adds, until it is listed here.
constexpr char kDirectProtocols[] =
    "file,pipe,data,http,https,tcp,tls,udp,udplite,unix,rtp,srtp,rtmp,rtmpe,rtmps,rtmpt,rtmpte,"
    "rtmpts,ffrtmpcrypt,ffrtmphttp,httpproxy,srt,rist,ftp,sftp,mmsh,mmst,gopher,gophers,icecast,"
    "sctp,smb";
// What an input's nested opens may add: an encrypted HLS playlist reads its
// segments through crypto with the key it names; the host's own spelling
// never goes through it.
constexpr char kNestedInputProtocols[] = "crypto";

// A socket read polls the callback this often while nothing comes.
constexpr int kSocketPollMs = 20;
constexpr int kSocketBufferSize = 32768;
// A FIFO output without a reader is opened again this often.
constexpr int64_t kReaderWaitUs = 10000;
// A single file's new name keeps this much of its own, so that it fits in
// a directory entry.
constexpr size_t kTemporaryNameRoom = 200;
constexpr int kTemporaryAttempts = 16;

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

// FIFOs, pipes, terminals and other character devices: a read or write on
// them waits for the other side for as long as it likes.
bool is_stream(const struct stat& status) {
  return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode);
}

bool reaches_what_it_names(const char* url) {
  const char* protocol = avio_find_protocol_name(url);
  return protocol == nullptr || av_match_list(protocol, kDirectProtocols, ',') > 0;
}

int read_socket(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<SocketReader*>(opaque);
  for (;;) {
    const ssize_t received = recv(reader->fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (received > 0) return static_cast<int>(received);
    if (received == 0) return AVERROR_EOF;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return AVERROR(errno);
    if (interrupt_check(reader->interrupt)) return AVERROR_EXIT;
    pollfd ready = {reader->fd, POLLIN, 0};
    poll(&ready, 1, kSocketPollMs);
  }
}

// nullptr when memory runs out.
std::unique_ptr<SocketReader> socket_reader(int fd, InterruptState* interrupt) {
  std::unique_ptr<SocketReader> reader(new (std::nothrow) SocketReader);
  if (!reader) return nullptr;
  reader->fd = fd;
  reader->interrupt = interrupt;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kSocketBufferSize));
  if (buffer == nullptr) return nullptr;
  reader->io =
      avio_alloc_context(buffer, kSocketBufferSize, 0, reader.get(), read_socket, nullptr, nullptr);
  if (reader->io == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  return reader;
}

// A description of the library's own for the host's descriptor, so that
// the host's flags stay as they were; -1 without /proc.
int reopen_descriptor(int fd) {
  char own[64];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  return open(own, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A FIFO, pipe or terminal input on a descriptor of its own, non-blocking,
// so that a read with nothing to read returns at once and FFmpeg's retry
// loop polls the interrupt callback; a socket through a reader that does
// the same. Opening a named FIFO waits for its writer: no callback can
// interrupt that open. An empty source for every other input.
StreamSource open_stream_input(const char* url, InterruptState* interrupt) {
  StreamSource source;
  struct stat status;
  const int pipe_fd = pipe_descriptor(url);
  if (pipe_fd >= 0) {
    if (fstat(pipe_fd, &status) != 0) return source;
    if (S_ISSOCK(status.st_mode)) source.socket = socket_reader(pipe_fd, interrupt);
    if (is_stream(status)) source.fd = OwnedFd(reopen_descriptor(pipe_fd));
    return source;
  }
  const std::optional<std::string> local = local_file_path(url);
  if (!local || stat(local->c_str(), &status) != 0) return source;
  if (S_ISCHR(status.st_mode)) {
    source.fd = OwnedFd(open(local->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } else if (S_ISFIFO(status.st_mode)) {
    source.fd = OwnedFd(open(local->c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd.get() >= 0) {
      fcntl(source.fd.get(), F_SETFL, fcntl(source.fd.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  return source;
}

// ---- Outputs ----

// Opens url through FFmpeg held to the protocols that write where their
// name says; options stay the caller's.
int open_whitelisted(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* callback,
                     AVDictionary** options) {
  AVDictionary* own = nullptr;
  if ((options != nullptr && av_dict_copy(&own, *options, 0) < 0) ||
      av_dict_set(&own, "protocol_whitelist", kDirectProtocols, 0) < 0) {
    av_dict_free(&own);
    return AVERROR(ENOMEM);
  }
  const int result = avio_open2(pb, url, flags, callback, &own);
  av_dict_free(&own);
  return result;
}

// The directory part of a path, with its slash ("" for a bare name), and
// its last element.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path through which the kernel reaches an open descriptor; "" without
// /proc.
std::string descriptor_path(int fd) {
  char own[64];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  return access(own, F_OK) == 0 ? own : "";
}

void record(OutputFiles* files, const std::string& name, const struct stat& status) {
  for (CreatedFile& file : files->files) {
    if (file.name == name) {
      file.device = status.st_dev;
      file.inode = status.st_ino;
      return;
    }
  }
  files->files.push_back({name, status.st_dev, status.st_ino});
}

// A FIFO or device at name in the output's directory, written through a
// descriptor of the library's own in non-blocking mode, so that a full pipe
// makes FFmpeg's retry loop poll the callback. A FIFO without a reader is
// opened again until one comes or the callback says stop.
int open_stream_output(OutputFiles* files, const std::string& name, int flags,
                       const AVIOInterruptCB* callback, AVDictionary** options, AVIOContext** pb) {
  int fd;
  while ((fd = openat(files->directory.get(), name.c_str(),
                      O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno != ENXIO) return AVERROR(errno);
    if (callback->callback != nullptr && callback->callback(callback->opaque)) return AVERROR_EXIT;
    av_usleep(kReaderWaitUs);
  }
  files->streams.emplace_back(fd);
  char url[32];
  std::snprintf(url, sizeof url, "pipe:%d", fd);
  return open_whitelisted(pb, url, flags, callback, options);
}

// Records a file just created at name in the output's directory and opens
// it: through its descriptor's path, so that the file protocol reopens the
// very file just created, whatever now stands at its name; without /proc,
// by its name in the directory as the host spelt it.
int open_created(OutputFiles* files, const std::string& name, const OwnedFd& fd, int flags,
                 const AVIOInterruptCB* callback, AVDictionary** options, AVIOContext** pb) {
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return AVERROR(errno);
  record(files, name, status);
  const std::string own = descriptor_path(fd.get());
  const std::string url = "file:" + (own.empty() ? files->directory_path + name : own);
  return open_whitelisted(pb, url.c_str(), flags, callback, options);
}

// An empty file with no other name, such as a host reserves for the cut:
// written where it stands, it loses nothing of anyone's.
bool is_reserved(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_size == 0 && status.st_nlink == 1;
}

// A name for a single file's new output beside its own, hidden and unused.
std::string temporary_name(const std::string& name) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".videocut-%08x", av_get_random_seed());
  // Appended piece by piece: GCC 12 at -O3 warns of an overlap in the
  // concatenation of a literal and a string.
  std::string temporary(".");
  temporary.append(name, 0, kTemporaryNameRoom);
  temporary.append(suffix);
  return temporary;
}

// Opens a file the muxer writes in the output's directory. What stands at
// its name is replaced, never written through: a link, or a file of a
// previous cut (a hard link elsewhere keeps its content).
int open_in_directory(OutputFiles* files, const std::string& name, int flags,
                      const AVIOInterruptCB* callback, AVDictionary** options, AVIOContext** pb) {
  const int directory = files->directory.get();
  struct stat status;
  if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (is_stream(status)) return open_stream_output(files, name, flags, callback, options, pb);
    if (S_ISDIR(status.st_mode)) return AVERROR(EISDIR);
    if (unlinkat(directory, name.c_str(), 0) != 0) return AVERROR(errno);
  }
  OwnedFd fd(
      openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return AVERROR(errno);
  return open_created(files, name, fd, flags, callback, options, pb);
}

// The muxer's own opens (segments, manifests, images). A file it writes is
// one in the output's directory, reached by the handle; any other local
// file is refused.
int recorded_open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) noexcept {
  try {
    auto* files = static_cast<OutputFiles*>(context->opaque);
    const std::optional<std::string> local =
        (flags & AVIO_FLAG_WRITE) ? local_file_path(url) : std::nullopt;
    if (!local) return open_whitelisted(pb, url, flags, &context->interrupt_callback, options);
    if (files == nullptr || files->directory.get() < 0) return AVERROR(EPERM);
    const auto [directory, name] = split_path(*local);
    if (name.empty() || directory != split_path(files->muxer_url).first) return AVERROR(EPERM);
    return open_in_directory(files, name, flags, &context->interrupt_callback, options, pb);
  } catch (...) {
    return AVERROR(ENOMEM);
  }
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

// The created files still standing in the output's directory, each once,
// with the name it stands at: a recorded name, the output's own, or another
// (muxers write a manifest or a segment under a temporary name and rename
// it).
template <typename Visit>
void for_each_created(const OutputFiles& files, Visit visit) {
  const int directory = files.directory.get();
  if (directory < 0) return;
  std::set<FileIdentity> unvisited;
  for (const CreatedFile& file : files.files) unvisited.insert({file.device, file.inode});
  auto consider = [&](const char* name) {
    struct stat status;
    if (unvisited.empty() || fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      return;
    }
    if (unvisited.erase({status.st_dev, status.st_ino}) > 0) visit(name, status);
  };
  for (const CreatedFile& file : files.files) consider(file.name.c_str());
  consider(files.name.c_str());
  // Only a file renamed since it was opened is looked for.
  if (unvisited.empty()) return;
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) close(listing_fd);
    return;
  }
  while (const dirent* entry = unvisited.empty() ? nullptr : readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      consider(entry->d_name);
    }
  }
  closedir(listing);
}

// The directory held is still the one at the host's path, and still linked.
bool directory_stands(const OutputFiles& files) {
  struct stat held, named;
  return fstat(files.directory.get(), &held) == 0 && held.st_nlink > 0 &&
         stat(files.directory_path.c_str(), &named) == 0 && same_identity(held, named);
}

}  // namespace

SocketReader::~SocketReader() {
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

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

namespace {

// One dictionary of decoder options per stream, in the table that
// avformat_find_stream_info takes; every dictionary freed with the table.
class StreamDecoderOptions {
 public:
  StreamDecoderOptions(unsigned count, const char* key, const char* value)
      : count_(count), table_(make_av_table<AVDictionary*>(count, nullptr)) {
    for (unsigned i = 0; table_ && i < count_; ++i) av_dict_set(&table_[i], key, value, 0);
  }
  StreamDecoderOptions(const StreamDecoderOptions&) = delete;
  StreamDecoderOptions& operator=(const StreamDecoderOptions&) = delete;
  ~StreamDecoderOptions() {
    for (unsigned i = 0; table_ && i < count_; ++i) av_dict_free(&table_[i]);
  }
  // Null when the table could not be had: the defaults then apply.
  AVDictionary** get() const { return count_ > 0 ? table_.get() : nullptr; }

 private:
  unsigned count_;
  AvTable<AVDictionary*> table_;
};

}  // namespace

int read_stream_info(AVFormatContext* input) {
  const StreamDecoderOptions no_concealment(input->nb_streams, "ec", "0");
  return avformat_find_stream_info(input, no_concealment.get());
}

GuardedInput open_guarded_input(const char* path, InterruptState* interrupt, int* error) {
  GuardedInput input;
  if (!reaches_what_it_names(path)) {
    *error = AVERROR(EPERM);
    return input;
  }
  input.stream = open_stream_input(path, interrupt);
  char stream_url[32];
  std::snprintf(stream_url, sizeof stream_url, "pipe:%d", input.stream.fd.get());
  const char* url = input.stream.fd.get() >= 0 ? stream_url : path;

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    *error = AVERROR(ENOMEM);
    return input;
  }
  context->interrupt_callback = {input_interrupt_check, interrupt};
  // Checked by libavformat after probing and before the format's header is
  // read, so a refused playlist opens nothing it lists.
  context->format_whitelist = allowed_formats(path);
  // Every open of the input and of what it lists, nested protocols too.
  context->protocol_whitelist = av_asprintf("%s,%s", kDirectProtocols, kNestedInputProtocols);
  if (context->format_whitelist == nullptr || context->protocol_whitelist == nullptr) {
    avformat_free_context(context);
    *error = AVERROR(ENOMEM);
    return input;
  }
  if (input.stream.socket) context->pb = input.stream.socket->io;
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
  return same_identity(first, second);
}

int prepare_output_files(OutputFiles* files, const char* out_url, bool single_file) {
  const std::optional<std::string> local = local_file_path(out_url);
  if (!local) return 0;
  const auto [directory, name] = split_path(*local);
  if (name.empty() || name == "." || name == "..") return AVERROR(EISDIR);
  const std::string directory_path = directory.empty() ? "." : directory;
  OwnedFd handle(open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return AVERROR(errno);
  struct stat status;
  if (single_file && fstatat(handle.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(status.st_mode)) {
    return AVERROR(EISDIR);
  }
  const std::string handle_path = descriptor_path(handle.get());
  files->muxer_url = handle_path.empty() ? *local : handle_path + "/" + name;
  files->directory = std::move(handle);
  files->directory_path = directory_path;
  files->name = name;
  return 0;
}

bool record_output_files(AVFormatContext* output, OutputFiles* files) {
  output->opaque = files;
  output->io_open = recorded_open;
  output->io_close2 = recorded_close;
  // Handed on to the contexts a muxer nests (HLS, DASH segments).
  output->protocol_whitelist = av_strdup(kDirectProtocols);
  return output->protocol_whitelist != nullptr;
}

int open_output_io(AVFormatContext* output, const char* url) {
  auto* files = static_cast<OutputFiles*>(output->opaque);
  if (files == nullptr || files->directory.get() < 0) {
    return output->io_open(output, &output->pb, url, AVIO_FLAG_WRITE, nullptr);
  }
  try {
    const int directory = files->directory.get();
    const AVIOInterruptCB* callback = &output->interrupt_callback;
    struct stat status;
    const bool stands = fstatat(directory, files->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (stands && is_stream(status)) {
      return open_stream_output(files, files->name, AVIO_FLAG_WRITE, callback, nullptr,
                                &output->pb);
    }
    if (stands && is_reserved(status)) {
      OwnedFd fd(openat(directory, files->name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened;
      if (fd.get() >= 0 && fstat(fd.get(), &opened) == 0 && same_identity(opened, status) &&
          is_reserved(opened)) {
        files->filled_in_place = true;
        return open_created(files, files->name, fd, AVIO_FLAG_WRITE, callback, nullptr,
                            &output->pb);
      }
    }
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      const std::string name = temporary_name(files->name);
      OwnedFd fd(openat(directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.get() < 0 && errno == EEXIST) continue;
      if (fd.get() < 0) return AVERROR(errno);
      if (stands && S_ISREG(status.st_mode))
        files->kept_mode = static_cast<int>(status.st_mode & 0777);
      files->temporary = name;
      return open_created(files, name, fd, AVIO_FLAG_WRITE, callback, nullptr, &output->pb);
    }
    return AVERROR(EEXIST);
  } catch (...) {
    return AVERROR(ENOMEM);
  }
}

std::string written_path(const OutputFiles& files, const char* out_url) {
  if (files.temporary.empty() || files.directory.get() < 0) return out_url;
  return "/proc/self/fd/" + std::to_string(files.directory.get()) + "/" + files.temporary;
}

int commit_output(OutputFiles& files) {
  if (files.directory.get() < 0 || files.files.empty()) return 0;
  if (!directory_stands(files)) return AVERROR(ENOENT);
  const int directory = files.directory.get();
  if (files.temporary.empty() && !files.filled_in_place) {
    // A muxer's own files: the output is there while any of them stands.
    bool any = false;
    for_each_created(files, [&](const char*, const struct stat&) { any = true; });
    return any ? 0 : AVERROR(ENOENT);
  }
  if (!files.temporary.empty()) {
    // The file replaced keeps who may read it; set only now, so that a
    // read-only mode does not stop the writes.
    if (files.kept_mode >= 0) {
      fchmodat(directory, files.temporary.c_str(), static_cast<mode_t>(files.kept_mode), 0);
    }
    if (renameat(directory, files.temporary.c_str(), directory, files.name.c_str()) != 0) {
      return AVERROR(errno);
    }
    for (CreatedFile& file : files.files) {
      if (file.name == files.temporary) file.name = files.name;
    }
    files.temporary.clear();
  }
  struct stat status;
  const CreatedFile& made = files.files.front();
  if (fstatat(directory, files.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != made.device || status.st_ino != made.inode) {
    return AVERROR(ENOENT);
  }
  return 0;
}

int64_t created_size(const OutputFiles& files) {
  int64_t total = 0;
  for_each_created(files, [&](const char*, const struct stat& status) { total += status.st_size; });
  return total;
}

void remove_created(const OutputFiles& files) {
  const int directory = files.directory.get();
  for_each_created(files, [&](const char* name, const struct stat&) {
    if (!files.filled_in_place || files.name != name) {
      unlinkat(directory, name, 0);
      return;
    }
    // The host's reserved file stays, as empty as it was; one that cannot
    // be opened or emptied is left as it stands.
    const OwnedFd fd(openat(directory, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ftruncate(fd.get(), 0) != 0) return;
  });
}
