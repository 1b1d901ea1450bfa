/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiled as strict C: the public header must serve C hosts unchanged. */
#include "videocut.h"

struct videocut_entry_points {
  const char* (*probe)(const char*);
  int (*start)(const char*, const char*, int64_t, int64_t);
  int (*status)(int);
  const char* (*progress)(int);
  const char* (*result)(int);
  void (*cancel)(int);
  void (*free_session)(int);
  const char* (*version)(void);
};

extern const struct videocut_entry_points videocut_header_check;

const struct videocut_entry_points videocut_header_check = {
    videocut_probe,  videocut_start,  videocut_status, videocut_progress,
    videocut_result, videocut_cancel, videocut_free,   videocut_version,
};
