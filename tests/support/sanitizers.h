/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Which sanitizer this build runs under, for the cases that libraries below
// ours make meaningless there.
#pragma once

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kRaceChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRaceChecked = true;
#else
constexpr bool kRaceChecked = false;
#endif
#else
constexpr bool kRaceChecked = false;
#endif

// libx265 (3.5, through FFmpeg 5.1's wrapper) leaks one 1168-byte record per
// encoder it opens, whatever its caller does (an open and a free alone shows
// it), and its thread pool synchronises in uninstrumented code, where
// ThreadSanitizer reports races inside libx265 at random: such builds skip
// the cases that encode HEVC.
constexpr bool kSkipsHevcEncoding = kLeakChecked || kRaceChecked;

}  // namespace testing_support
