/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The files a cut writes: the library writes to a temporary name beside the
// output, ending in the output's extension so the same container is chosen,
// and the tool moves it onto the output's name only once the cut is done.
// So no half-written file ever carries the output's name; after a SIGKILL
// only a file named NAME.videocut-partial-XXXXXX.EXT is left, which says
// what it is.
#pragma once

#include <optional>
#include <string>

namespace videocut_tool {

// The extension of a path's last component with its dot (".mp4"), or "".
std::string extension_of(const std::string& path);

// The local file a path names as FFmpeg opens it (a leading "file:"
// removed), or nothing when it goes to another protocol (pipe:, http: ...).
std::optional<std::string> local_file_path(const std::string& path);

// True when both paths name one existing local file, however spelt.
bool same_file(const std::string& a, const std::string& b);

bool file_exists(const std::string& path);

// True when the container OUT's name picks writes files of its own beside
// it (a picture sequence named with %d, an HLS playlist's segments, a DASH
// manifest's), which name themselves after the name given: such an output
// is written under its own name, never a partial one.
bool writes_several_files(const std::string& out_path);

// The name of the first file a picture sequence writes (img%03d.png:
// img001.png), or out_path itself.
std::string first_file_of(const std::string& out_path);

// Creates an empty, unique temporary file for out_path in its directory,
// with the permissions a new file gets there; "" with *reason (the system's
// reason) on failure.
std::string make_partial_file(const std::string& out_path, std::string* reason);

// Moves the finished partial file onto out_path. Without overwrite an
// existing out_path is kept and this fails with "already exists".
bool publish(const std::string& partial, const std::string& out_path, bool overwrite,
             std::string* reason);

}  // namespace videocut_tool
