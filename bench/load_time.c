/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Times loading the library: dlopen of the path given, with every symbol
 * bound at once (what a host pays before its first call), then one call.
 * Prints the harness's timing line, and appends it to CUT_HARNESS_TIMING
 * when set:
 *   timing wall_us=N cpu_us=N
 *
 *   load_time LIBRARY
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static long long cpu_us(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: load_time LIBRARY\n");
    return 2;
  }
  const long long wall_start = now_us();
  const long long cpu_start = cpu_us();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "load_time: %s\n", dlerror());
    return 1;
  }
  const char* (*version)(void) = (const char* (*)(void))dlsym(library, "videocut_version");
  if (version == NULL || version()[0] == '\0') return 1;
  const long long wall = now_us() - wall_start;
  const long long cpu = cpu_us() - cpu_start;
  printf("timing wall_us=%lld cpu_us=%lld\n", wall, cpu);
  const char* timing_path = getenv("CUT_HARNESS_TIMING");
  if (timing_path != NULL && timing_path[0] != '\0') {
    FILE* timing = fopen(timing_path, "a");
    if (timing != NULL) {
      fprintf(timing, "timing wall_us=%lld cpu_us=%lld\n", wall, cpu);
      fclose(timing);
    }
  }
  return 0;
}
