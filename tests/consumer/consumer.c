/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program outside the project, built against the installed tree. */
#include <stdio.h>
#include <string.h>
#include <videocut.h>

/* Checks the installed header and library from plain C with calls that need no media file, where
   each failed expectation is printed and adds 1 to a sum, so that later checks still run and the
   exit code is 0 only if none failed. */
static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "consumer: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  const char* version = videocut_version();
  int failures = 0;
  const char* expected = VIDEOCUT_VERSION_STRING " (libavformat ";
  failures += check(strncmp(version, expected, strlen(expected)) == 0, "unexpected version text");
  failures += check(strcmp(videocut_probe(""), "{\"ok\":false,\"error\":\"empty path\"}") == 0,
                    "unexpected probe text for an empty path");
  failures += check(videocut_start("", "", 0, -1) == VIDEOCUT_START_BAD_ARGUMENTS,
                    "an empty path was accepted");
  /* Follows the refused start, so it also shows that a refusal takes no slot. */
  failures += check(videocut_status(0) == -1, "a slot is in use at load");
  if (failures == 0) printf("consumer: %s\n", version);
  return failures == 0 ? 0 : 1;
}
