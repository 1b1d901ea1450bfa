// SPDX-License-Identifier: LGPL-2.1-or-later
// The version text: the library's own version and the libavformat headers it
// was compiled against.

#include <gtest/gtest.h>

#include <string>

#include "videocut.h"

extern "C" {
#include <libavformat/version.h>
}

// Checks that the version text, the pointer it is returned through and the version macros agree,
// so changing one without the others fails here.
TEST(Version, NamesLibraryAndCompiledLibavformat) {
  // The macro must expand to a string literal, because it is joined to the next one at compile
  // time.
  const std::string expected = VIDEOCUT_VERSION_STRING " (libavformat " +
                               std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "." +
                               std::to_string(LIBAVFORMAT_VERSION_MINOR) + "." +
                               std::to_string(LIBAVFORMAT_VERSION_MICRO) + ")";
  EXPECT_EQ(std::string(videocut_version()), expected);
}

TEST(Version, SameBufferAndTextOnEveryCall) {
  const char* first = videocut_version();
  // Copied before the second call: with one shared buffer, a later comparison through the pointers
  // would compare the text with itself.
  const std::string first_text = first;
  const char* second = videocut_version();
  // Compares addresses, not characters.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(second), first_text);
}

TEST(Version, MacrosAgreeWithTheText) {
  const std::string parts = std::to_string(VIDEOCUT_VERSION_MAJOR) + "." +
                            std::to_string(VIDEOCUT_VERSION_MINOR) + "." +
                            std::to_string(VIDEOCUT_VERSION_PATCH);
  EXPECT_EQ(parts, VIDEOCUT_VERSION_STRING);
  // Two decimal digits each for minor and patch: 1.2.3 gives 10203, and a part of 100 would carry
  // into the next.
  EXPECT_EQ(VIDEOCUT_VERSION_NUMBER,
            VIDEOCUT_VERSION_MAJOR * 10000 + VIDEOCUT_VERSION_MINOR * 100 + VIDEOCUT_VERSION_PATCH);
}
