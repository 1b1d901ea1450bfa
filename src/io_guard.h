/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What keeps a cut or a probe from blocking for ever, from reading what the
// host did not name and from touching files it did not create: the interrupt
// callback, the protocol whitelist, the reference-format policy, the path
// the file protocol opens, and where an output writes and what it created.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffmpeg_holders.h"
#include "videocut.h"

// Most bytes a parser of the input may gather without finding where a
// packet ends (a run of zeros in a raw stream, a hole in a sparse file).
constexpr int64_t kGatherLimitBytes = VIDEOCUT_GATHER_LIMIT_BYTES;
// Nested inputs (playlist segments) whose bytes the stall clock counts at once.
constexpr int kWatchedNestedInputs = 64;

// The state behind AVFormatContext.interrupt_callback. Every blocking FFmpeg
// call polls it; a true answer makes the call give up with AVERROR_EXIT.
struct InterruptState {
  const std::atomic<int32_t>* cancel = nullptr;  // stops at once when set
  int64_t stall_limit_us = 0;                    // stops when nothing came for this long; 0: never
  int64_t deadline_us = 0;                       // stops past this av_gettime_relative(); 0: never
  const AVFormatContext* watched = nullptr;      // whose bytes read count as delivery
  int64_t last_delivery_us = 0;
  int64_t bytes_seen = 0;
  // Nested opens a header may still make (a playlist that lists itself
  // would open itself for ever); -1 once the input is open.
  int opens_left = -1;
  bool gave_up = false;  // the stall or the deadline stopped a call

  // The input's nested inputs, opened through it and still open, and the
  // bytes read by those closed since: delivery as much as its own.
  AVIOContext* nested[kWatchedNestedInputs] = {};
  int64_t closed_nested_bytes = 0;

  // Set when a parser gathered more than kGatherLimitBytes: the input ends
  // at the byte where the gathering began, and reads from there on fail.
  int64_t input_end_position = -1;
  int gathering_stream = -1;  // the stream whose parser gathered
};

// The packet is the run of bytes that the parser gave out when the gather
// limit ended the input: not a packet of the input, which ends before it.
bool is_gathered_run(const InterruptState& state, const AVPacket* packet);

// The callback record for a context; state must outlive the context. An
// input's own record also stops its reads at the gather limit.
AVIOInterruptCB interrupt_callback(InterruptState* state);
// Something was delivered: the stall clock starts again.
void note_delivery(InterruptState& state);

// Formats whose header names other resources (playlists, concatenation
// scripts, manifests, sidecar files) and that are opened only when the path
// carries one of their own extensions.
bool opens_other_resources(const char* format_name);
bool path_names_format(const char* path, const char* format_name);

// Closes a file descriptor of the library's own on every exit.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A socket input ("pipe:N" on a socket) read through I/O of the library's
// own that never blocks and polls the callback between tries: the socket's
// description is the host's, so its flags stay as they are.
struct SocketReader {
  int fd = -1;
  InterruptState* interrupt = nullptr;
  AVIOContext* io = nullptr;
  SocketReader() = default;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader();
};

// An input opened under the callback, the protocol whitelist and the
// reference-format policy. A FIFO, pipe or terminal is read through a
// descriptor of its own in non-blocking mode, so that its reads poll the
// callback too; the descriptor and a socket's reader outlive the context.
struct StreamSource {
  OwnedFd fd;
  std::unique_ptr<SocketReader> socket;
};

struct GuardedInput {
  StreamSource stream;
  InputContext context;
};

// Opens path for reading with the callback set before the open. Empty
// context and the libavformat error code in *error on failure; a reference
// format the path does not name fails as an input that cannot be opened, and
// so does a spelling through a protocol that reaches another resource than
// the one it names (cache:, async:, subfile:, concat:, md5: ...).
GuardedInput open_guarded_input(const char* path, InterruptState* interrupt, int* error);

// avformat_find_stream_info without error concealment: its decode looks
// only for the streams' parameters, and concealing a damaged picture that
// claims a huge size took as long as the rest of the probe many times over.
// The return value is avformat_find_stream_info's.
int read_stream_info(AVFormatContext* input);

// The path FFmpeg's file protocol opens for url (a leading "file:" removed);
// nullopt when url goes to another protocol or to none.
std::optional<std::string> local_file_path(const char* url);

// Both urls are local files and name the same file (device and inode, links
// followed), so writing one would destroy the other.
bool is_same_file(const char* in_url, const char* out_url);

// A file an output created: its name in the output's directory and its
// identity when opened.
struct CreatedFile {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

// Where a local output is written and what it created. The directory is
// held from the start, and every file is opened relative to it without
// following links, so a directory swapped meanwhile redirects nothing. A
// single file is written under a new name and renamed onto its own at the
// end (an empty file of one name, reserved by the host, is written where it
// stands, and emptied again when the cut fails); the muxers that write files of their own (HLS,
// DASH, images) are handed the directory by its handle's path.
struct OutputFiles {
  OwnedFd directory;             // -1: the output is not a local file
  std::string directory_path;    // as the host spelt it, to see that it still stands there
  std::string name;              // the output's name in the directory
  std::string muxer_url;         // the output's path as the muxer is given it
  std::string temporary;         // the new file a single-file output is written to, or ""
  int kept_mode = -1;            // the permissions of the file the new one replaces, or -1
  bool filled_in_place = false;  // the output is an empty file of one name, written as it stands
  std::vector<CreatedFile> files;
  std::vector<OwnedFd> streams;  // FIFOs and devices written to, neither measured nor removed
  int close_error = 0;           // the first failure of a close, or 0
};

// Takes the local output's directory; 0, or a libavformat error code when
// the directory cannot be opened or a directory stands at the output's name
// (single_file: the output is one file that the library opens).
int prepare_output_files(OutputFiles* files, const char* out_url, bool single_file);

// Routes the output's opens through the recorder; files must outlive output.
// Every open is held to the protocols that write where their name says;
// false when memory ran out.
bool record_output_files(AVFormatContext* output, OutputFiles* files);

// Opens the output's own file (muxers that have one), with the output's
// interrupt callback: a new file beside a local output, which
// commit_output puts at its name.
int open_output_io(AVFormatContext* output, const char* url);

// The path a finished output stands at until commit_output gives it its
// name: the new file beside it, or out_url itself.
std::string written_path(const OutputFiles& files, const char* out_url);

// Puts a finished output at its name and checks that it stands there: 0, or
// an error code when its directory or the file vanished or was replaced.
int commit_output(OutputFiles& files);

// Bytes on disk of the files the cut created that still stand in the
// output's directory (a manifest written under a temporary name and renamed
// counts under its final name).
int64_t created_size(const OutputFiles& files);

// Removes exactly those files; nothing that another program put there since.
void remove_created(const OutputFiles& files);
