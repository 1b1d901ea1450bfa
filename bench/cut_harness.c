/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Benchmark host over the public header: runs one probe, one cut or several
 * concurrent cuts in this process and exits. It prints each report it gets so
 * that a run can be checked, then one line with the wall and CPU time of the
 * work itself, from the first call to the last report, without the process
 * start-up that a long-lived host pays once:
 *   timing wall_us=N cpu_us=N
 * and, when CUT_HARNESS_TIMING names a file, appends the same line to it (a
 * runner that discards the output, such as hyperfine, reads it there).
 *
 *   cut_harness idle                         load the library, do nothing
 *   cut_harness probe IN                     one probe
 *   cut_harness cut START_MS END_MS IN OUT [IN OUT ...]
 *                                            up to four cuts at once, one
 *                                            session each (END_MS < 0: to the end)
 *   cut_harness cut-with OPTIONS START_MS END_MS IN OUT [IN OUT ...]
 *                                            the same through videocut_start_with
 *                                            with the OPTIONS JSON text
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "videocut.h"

enum { kMaxCuts = 4 };
/* Polling is the host's only cost while a cut runs; every 2 ms keeps it
 * well under a percent of a core and adds at most 2 ms to a cut. */
static const struct timespec kPollInterval = {0, 2000000};

struct Stopwatch {
  struct timespec wall;
  struct rusage cpu;
};

static struct Stopwatch stopwatch_now(void) {
  struct Stopwatch now;
  clock_gettime(CLOCK_MONOTONIC, &now.wall);
  getrusage(RUSAGE_SELF, &now.cpu); /* all threads of the process */
  return now;
}

static long long timeval_us(struct timeval t) {
  return t.tv_sec * 1000000LL + t.tv_usec;
}

static void print_timing(struct Stopwatch start) {
  const struct Stopwatch end = stopwatch_now();
  const long long wall_us = (end.wall.tv_sec - start.wall.tv_sec) * 1000000LL +
                            (end.wall.tv_nsec - start.wall.tv_nsec) / 1000;
  const long long cpu_us = timeval_us(end.cpu.ru_utime) + timeval_us(end.cpu.ru_stime) -
                           timeval_us(start.cpu.ru_utime) - timeval_us(start.cpu.ru_stime);
  printf("timing wall_us=%lld cpu_us=%lld\n", wall_us, cpu_us);
  const char* timing_path = getenv("CUT_HARNESS_TIMING");
  if (timing_path == NULL || timing_path[0] == '\0') return;
  FILE* timing = fopen(timing_path, "a");
  if (timing == NULL) return;
  fprintf(timing, "timing wall_us=%lld cpu_us=%lld\n", wall_us, cpu_us);
  fclose(timing);
}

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
  const struct Stopwatch start = stopwatch_now();
  const char* text = videocut_probe(path);
  print_timing(start);
  puts(text);
  return strncmp(text, "{\"ok\":true", 10) == 0 ? 0 : 1;
}

static int run_cuts(const char* options, int64_t start_ms, int64_t end_ms, int pairs,
                    char** paths) {
  const struct Stopwatch start = stopwatch_now();
  int ids[kMaxCuts];
  int started = 0;
  int failures = 0;
  for (int i = 0; i < pairs; ++i) {
    char refusal[256] = "";
    ids[i] = options == NULL ? videocut_start(paths[2 * i], paths[2 * i + 1], start_ms, end_ms)
                             : videocut_start_with(paths[2 * i], paths[2 * i + 1], start_ms, end_ms,
                                                   options, refusal, sizeof refusal);
    if (ids[i] < 0) {
      fprintf(stderr, "cut_harness: start %s failed: %d %s\n", paths[2 * i], ids[i], refusal);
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
  print_timing(start);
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
    return run_cuts(NULL, strtoll(argv[2], NULL, 10), strtoll(argv[3], NULL, 10), (argc - 4) / 2,
                    argv + 4);
  }
  if (strcmp(argv[1], "cut-with") == 0 && argc >= 7 && (argc - 5) % 2 == 0 &&
      (argc - 5) / 2 <= kMaxCuts) {
    return run_cuts(argv[2], strtoll(argv[3], NULL, 10), strtoll(argv[4], NULL, 10), (argc - 5) / 2,
                    argv + 5);
  }
  return usage();
}
