// SPDX-License-Identifier: LGPL-2.1-or-later
#include "output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace videocut_tool {
namespace {

constexpr const char* kPartialMark = ".videocut-partial-XXXXXX";

size_t last_slash(const std::string& path) {
  return path.rfind('/');
}

// "dir/name.mp4" -> "dir/name", keeping a name that only starts with a dot.
std::string without_extension(const std::string& path) {
  return path.substr(0, path.size() - extension_of(path).size());
}

// The protocols FFmpeg knows by name, besides "file": a path that begins
// with one of them and a colon is opened through it.
constexpr const char* kProtocols[] = {
    "amqp",    "async",        "bluray",      "cache",      "concat",  "concatf", "crypto",
    "data",    "fd",           "ffrtmpcrypt", "ffrtmphttp", "ftp",     "gopher",  "gophers",
    "hls",     "http",         "httpproxy",   "https",      "icecast", "ipfs",    "ipns",
    "librist", "libsmbclient", "libsrt",      "libssh",     "md5",     "mmsh",    "mmst",
    "pipe",    "prompeg",      "rist",        "rtmp",       "rtmpe",   "rtmps",   "rtmpt",
    "rtmpte",  "rtmpts",       "rtp",         "sctp",       "sftp",    "smb",     "srt",
    "srtp",    "subfile",      "tcp",         "tee",        "tls",     "udp",     "udplite",
    "unix",    "zmq"};

// The scheme FFmpeg would read at the front of path: the characters of a URL
// scheme up to a colon, cut at a comma ("subfile,,...:"); "" for none.
std::string scheme_of(const std::string& path) {
  constexpr const char kSchemeCharacters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.,";
  const size_t length = path.find_first_not_of(kSchemeCharacters);
  if (length == std::string::npos || length == 0 || path[length] != ':') return "";
  return path.substr(0, std::min(length, path.find(',')));
}

// Where a picture sequence's number goes in a name: "%d" or "%03d".
struct NumberPattern {
  size_t begin = std::string::npos;  // the '%'
  size_t end = std::string::npos;    // past the 'd'
  bool found() const { return begin != std::string::npos; }
};

NumberPattern number_pattern(const std::string& path, size_t from) {
  for (size_t percent = path.find('%', from); percent != std::string::npos;
       percent = path.find('%', percent + 1)) {
    size_t end = percent + 1;
    while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
    if (end < path.size() && path[end] == 'd') return {percent, end + 1};
  }
  return {};
}

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::string extension_of(const std::string& path) {
  const size_t slash = last_slash(path);
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_begin) return "";
  return path.substr(dot);
}

std::optional<std::string> local_file_path(const std::string& path) {
  const std::string scheme = scheme_of(path);
  for (const char* protocol : kProtocols) {
    if (scheme == protocol) return std::nullopt;
  }
  constexpr const char kFilePrefix[] = "file:";
  if (path.rfind(kFilePrefix, 0) == 0) return path.substr(sizeof kFilePrefix - 1);
  return path;
}

bool same_file(const std::string& a, const std::string& b) {
  const std::optional<std::string> first_path = local_file_path(a);
  const std::optional<std::string> second_path = local_file_path(b);
  if (!first_path || !second_path) return false;
  struct stat first = {};
  struct stat second = {};
  return stat(first_path->c_str(), &first) == 0 && stat(second_path->c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool file_exists(const std::string& path) {
  struct stat status = {};
  return lstat(path.c_str(), &status) == 0;
}

bool writes_several_files(const std::string& out_path) {
  const std::string extension = extension_of(out_path);
  if (extension == ".m3u8" || extension == ".mpd") return true;
  const size_t slash = last_slash(out_path);
  return number_pattern(out_path, slash == std::string::npos ? 0 : slash + 1).found();
}

std::string first_file_of(const std::string& out_path) {
  const NumberPattern pattern = number_pattern(out_path, 0);
  if (!pattern.found()) return out_path;
  const int width =
      std::atoi(out_path.substr(pattern.begin + 1, pattern.end - pattern.begin - 2).c_str());
  char number[32];
  std::snprintf(number, sizeof number, "%0*d", width, 1);
  return out_path.substr(0, pattern.begin) + number + out_path.substr(pattern.end);
}

std::string make_partial_file(const std::string& out_path, std::string* reason) {
  const std::string extension = extension_of(out_path);
  std::string name = without_extension(out_path) + kPartialMark + extension;
  std::vector<char> writable(name.begin(), name.end());
  writable.push_back('\0');
  const int descriptor = mkstemps(writable.data(), static_cast<int>(extension.size()));
  if (descriptor < 0) {
    *reason = std::strerror(errno);
    return "";
  }
  // mkstemps makes the file private; the output gets what any new file would.
  fchmod(descriptor, new_file_mode());
  close(descriptor);
  return writable.data();
}

bool publish(const std::string& partial, const std::string& out_path, bool overwrite,
             std::string* reason) {
  if (overwrite) {
    if (rename(partial.c_str(), out_path.c_str()) == 0) return true;
    *reason = std::strerror(errno);
    return false;
  }
  // Atomic: a file that appeared under the output's name meanwhile stays.
  if (renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, out_path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails alike.
    if (link(partial.c_str(), out_path.c_str()) == 0) {
      unlink(partial.c_str());
      return true;
    }
  }
  *reason = errno == EEXIST ? "already exists" : std::strerror(errno);
  return false;
}

}  // namespace videocut_tool
