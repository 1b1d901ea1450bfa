/*
 * Benchmark host over the public header: runs one probe, one cut or several
 * concurrent cuts in this process and exits. It prints each report it gets so
 * that a run can be checked; the benchmark throws the output away.
 *
 *   cut_harness idle                         load the library, do nothing
 *   cut_harness probe IN                     one probe
 *   cut_harness cut START_MS END_MS IN OUT [IN OUT ...]
 *                                            up to four cuts at once, one
 *                                            session each (END_MS < 0: to the end)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "videocut.h"

enum { kMaxCuts = 4 };
/* Polling is the host's only cost while a cut runs; every 2 ms keeps it
 * well under a percent of a core and adds at most 2 ms to a cut. */
static const struct timespec kPollInterval = {0, 2000000};

static int usage(void) {
  fprintf(stderr,
          "usage: cut_harness idle\n"
          "       cut_harness probe IN\n"
          "       cut_harness cut START_MS END_MS IN OUT [IN OUT ...] (at most %d pairs)\n",
          kMaxCuts);
  return 2;
}

static int is_final(int state) {
  return state == VIDEOCUT_DONE || state == VIDEOCUT_CANCELLED || state == VIDEOCUT_FAILED;
}

static int run_probe(const char* path) {
  const char* text = videocut_probe(path);
  puts(text);
  return strncmp(text, "{\"ok\":true", 10) == 0 ? 0 : 1;
}

static int run_cuts(int64_t start_ms, int64_t end_ms, int pairs, char** paths) {
  int ids[kMaxCuts];
  int started = 0;
  int failures = 0;
  for (int i = 0; i < pairs; ++i) {
    ids[i] = videocut_start(paths[2 * i], paths[2 * i + 1], start_ms, end_ms);
    if (ids[i] < 0) {
      fprintf(stderr, "cut_harness: start %s failed: %d\n", paths[2 * i], ids[i]);
      ++failures;
      continue;
    }
    ++started;
  }
  int running = started;
  int done[kMaxCuts] = {0};
  while (running > 0) {
    nanosleep(&kPollInterval, NULL);
    for (int i = 0; i < pairs; ++i) {
      if (ids[i] < 0 || done[i] || !is_final(videocut_status(ids[i]))) continue;
      done[i] = 1;
      --running;
    }
  }
  for (int i = 0; i < pairs; ++i) {
    if (ids[i] < 0) continue;
    if (videocut_status(ids[i]) != VIDEOCUT_DONE) ++failures;
    puts(videocut_result(ids[i]));
    videocut_free(ids[i]);
  }
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (strcmp(argv[1], "idle") == 0 && argc == 2) {
    /* Touch the library so that the dynamic loader cannot skip it. */
    return videocut_version()[0] ? 0 : 1;
  }
  if (strcmp(argv[1], "probe") == 0 && argc == 3) return run_probe(argv[2]);
  if (strcmp(argv[1], "cut") == 0 && argc >= 6 && (argc - 4) % 2 == 0 &&
      (argc - 4) / 2 <= kMaxCuts) {
    return run_cuts(strtoll(argv[2], NULL, 10), strtoll(argv[3], NULL, 10), (argc - 4) / 2,
                    argv + 4);
  }
  return usage();
}
