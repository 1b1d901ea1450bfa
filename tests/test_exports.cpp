// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared object's dynamic symbol table: the listed C functions and nothing
// else of ours, and a SONAME that carries the major version. A library with
// FFmpeg bundled neither shows nor imports an FFmpeg symbol and loads no
// FFmpeg library.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

using testing_support::run;
using testing_support::shell_quote;

namespace {

// Symbols the linker defines in every shared object.
const std::set<std::string> kToolchainSymbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};

// The eight functions of 1.0.0 and the three that 1.1.0 added.
const std::set<std::string> kExportedFunctions = {
    "videocut_probe",      "videocut_start",    "videocut_status",       "videocut_progress",
    "videocut_result",     "videocut_cancel",   "videocut_free",         "videocut_version",
    "videocut_start_with", "videocut_describe", "videocut_set_log_level"};

#if VIDEOCUT_FFMPEG_BUNDLED
constexpr bool kLinksSharedFfmpeg = false;
#else
constexpr bool kLinksSharedFfmpeg = true;
#endif

// Name prefixes of the public and internal symbols of libavformat,
// libavcodec and libavutil.
const std::vector<std::string> kFfmpegSymbolPrefixes = {"av_",   "avformat_", "avcodec_",
                                                        "avio_", "avpriv_",   "ff_"};

bool is_ffmpeg_symbol(const std::string& name) {
  for (const std::string& prefix : kFfmpegSymbolPrefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// What a library with FFmpeg bundled may load: the C and C++ runtimes, and
// a sanitizer's runtime in the sanitizer lanes.
const std::set<std::string> kRuntimeLibraries = {
    "libc", "libm", "libstdc++", "libgcc_s", "ld-linux-x86-64", "libasan", "libubsan", "libtsan"};

struct Symbol {
  std::string type;
  std::string name;
};

// "nm -D --defined-only" lines: address, type letter, name.
std::vector<Symbol> defined_dynamic_symbols(const std::string& library) {
  int status = 0;
  const std::string output = run("nm -D --defined-only " + shell_quote(library), &status);
  EXPECT_EQ(status, 0) << output;
  std::vector<Symbol> symbols;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address;
    Symbol symbol;
    if (words >> address >> symbol.type >> symbol.name) symbols.push_back(symbol);
  }
  return symbols;
}

// "nm -D --undefined-only" lines: type letter "U" or "w", then the name
// (with its version, such as "@LIBAVFORMAT_59").
std::vector<std::string> undefined_dynamic_symbols(const std::string& library) {
  int status = 0;
  const std::string output = run("nm -D --undefined-only " + shell_quote(library), &status);
  EXPECT_EQ(status, 0) << output;
  std::vector<std::string> names;
  std::istringstream lines(output);
  std::string type;
  std::string name;
  while (lines >> type >> name) names.push_back(name);
  return names;
}

// The DT_NEEDED entries: "0x... (NEEDED) Shared library: [libm.so.6]".
std::vector<std::string> needed_libraries(const std::string& library) {
  const std::string output = run("readelf -d " + shell_quote(library));
  std::vector<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find("Shared library: [");
    const size_t close = line.rfind(']');
    if (line.find("(NEEDED)") == std::string::npos || open == std::string::npos ||
        close == std::string::npos) {
      continue;
    }
    const size_t start = open + std::string("Shared library: [").size();
    names.push_back(line.substr(start, close - start));
  }
  return names;
}

bool is_ffmpeg_library(const std::string& name) {
  for (const char* prefix : {"libavformat.", "libavcodec.", "libavutil.", "libswresample."}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

TEST(Exports, ExactlyTheListedFunctions) {
  std::set<std::string> ours;
  for (const Symbol& symbol : defined_dynamic_symbols(VIDEOCUT_LIBRARY_FILE)) {
    if (kToolchainSymbols.count(symbol.name)) continue;
    EXPECT_EQ(symbol.type, "T") << symbol.name << " is exported but is not a function";
    ours.insert(symbol.name);
  }
  EXPECT_EQ(ours, kExportedFunctions);
}

TEST(Exports, SonameCarriesMajorVersion) {
  const std::string output = run("readelf -d " + shell_quote(VIDEOCUT_LIBRARY_FILE));
  EXPECT_NE(output.find("Library soname: [libquillfen-videocut.so.1]"), std::string::npos)
      << output;
}

TEST(Exports, NoFfmpegSymbolDefined) {
  for (const Symbol& symbol : defined_dynamic_symbols(VIDEOCUT_LIBRARY_FILE)) {
    EXPECT_FALSE(is_ffmpeg_symbol(symbol.name)) << symbol.name;
  }
}

TEST(Exports, ImportsFfmpegSymbolsOnlyWhenLinkingSharedFfmpeg) {
  const std::vector<std::string> imports = undefined_dynamic_symbols(VIDEOCUT_LIBRARY_FILE);
  bool imports_ffmpeg = false;
  for (const std::string& name : imports) {
    if (!is_ffmpeg_symbol(name)) continue;
    imports_ffmpeg = true;
    EXPECT_TRUE(kLinksSharedFfmpeg) << name << " is imported by a library carrying its own FFmpeg";
  }
  EXPECT_EQ(imports_ffmpeg, kLinksSharedFfmpeg);
}

TEST(Exports, LoadsFfmpegLibrariesOnlyWhenLinkingSharedFfmpeg) {
  const std::vector<std::string> needed = needed_libraries(VIDEOCUT_LIBRARY_FILE);
  ASSERT_FALSE(needed.empty());
  std::set<std::string> ffmpeg_libraries;
  for (const std::string& name : needed) {
    if (is_ffmpeg_library(name)) ffmpeg_libraries.insert(name);
  }
  if (kLinksSharedFfmpeg) {
    EXPECT_FALSE(ffmpeg_libraries.empty());
    return;
  }
  EXPECT_TRUE(ffmpeg_libraries.empty());
  for (const std::string& name : needed) {
    EXPECT_TRUE(kRuntimeLibraries.count(name.substr(0, name.find(".so"))))
        << name << " is loaded by a library meant to need only the C and C++ runtimes";
  }
}
