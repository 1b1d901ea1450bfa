# SPDX-License-Identifier: LGPL-2.1-or-later
"""The same cut through the binding, through the `videocut` tool and through
the library's C interface writes the same bytes.

The tool takes the clock (its default, the file's, and --input-clock) but
not yet a choice of streams; cuts with streams= are compared with the C
interface called directly, in a process of its own that does not import the
binding. Outputs are MP4 and MPEG-TS, whose muxers write the same bytes for
the same packets (Matroska writes a random segment id)."""

import os
import subprocess
import sys
import unittest

from media_fixtures import mkv_with_languages, scratch, ts_clock_1h02m07

import quillfen_videocut as vc

from binding_support import LIBRARY, TOOL, WAIT_S, ClockFacts, load_library, md5

TS = None  # ts_clock_1h02m07 as ffprobe sees it

# Cuts argv[2] into argv[3] from argv[4] ms to argv[5] ms with the options
# text argv[6], through videocut_start_with alone, and prints the result text.
C_INTERFACE_CUT = r"""
import ctypes, sys, time
native = ctypes.CDLL(sys.argv[1])
native.videocut_start_with.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64,
                                       ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                       ctypes.c_size_t]
native.videocut_result.restype = ctypes.c_char_p
error = ctypes.create_string_buffer(256)
session = native.videocut_start_with(sys.argv[2].encode(), sys.argv[3].encode(),
                                      int(sys.argv[4]), int(sys.argv[5]), sys.argv[6].encode(),
                                      error, len(error))
if session < 0:
    sys.exit("refused: %s" % error.value.decode())
while native.videocut_status(session) < 3:
    time.sleep(0.005)
print(native.videocut_result(session).decode())
native.videocut_free(session)
"""


def setUpModule():
    global TS
    load_library()
    TS = ClockFacts(ts_clock_1h02m07())


def cut_with_the_c_interface(in_path, out_path, start_ms, end_ms, options):
    run = subprocess.run([sys.executable, "-c", C_INTERFACE_CUT, LIBRARY, in_path, out_path,
                          str(start_ms), str(end_ms), options], capture_output=True, text=True,
                         timeout=WAIT_S)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return run.stdout


class SameBytes(unittest.TestCase):
    @unittest.skipIf(not TOOL, "the videocut tool is not built (VIDEOCUT_TOOL is unset)")
    def test_the_binding_and_the_tool(self):
        directory = scratch("same-bytes-tool")
        cases = [("mp4", 30, 60, []), ("ts", 10, 20, []), ("mp4", 0, 7.5, []),
                 ("mp4", TS.input_s(30), TS.input_s(60), ["--input-clock"])]
        for number, (extension, start, end, flags) in enumerate(cases):
            with self.subTest(extension=extension, start=start, flags=flags):
                by_tool = os.path.join(directory, "tool-%d.%s" % (number, extension))
                by_binding = os.path.join(directory, "binding-%d.%s" % (number, extension))
                run = subprocess.run([TOOL, "cut", ts_clock_1h02m07(), by_tool, "--from",
                                      str(start), "--to", str(end)] + flags,
                                     capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(run.returncode, 0, run.stderr)
                clock = "input" if flags else "file"
                vc.cut(ts_clock_1h02m07(), by_binding, start, end, clock=clock)
                self.assertEqual(md5(by_binding), md5(by_tool))

    def test_the_binding_and_the_c_interface(self):
        directory = scratch("same-bytes-c")
        cases = [(ts_clock_1h02m07(), "mp4", 30, 60, "file", "default",
                  '{"clock":"file"}'),
                 (ts_clock_1h02m07(), "ts", TS.input_s(4), TS.input_s(9), "input", "all",
                  '{"clock":"input","streams":"all"}'),
                 (mkv_with_languages(), "mp4", 2, None, "file", ["v", "m:language:ger"],
                  '{"clock":"file","streams":["v","m:language:ger"]}'),
                 (mkv_with_languages(), "ts", 0, 6, "input", ["a:1", "v"],
                  '{"clock":"input","streams":["a:1","v"]}')]
        for number, (in_path, extension, start, end, clock, streams, options) in enumerate(cases):
            with self.subTest(options=options):
                by_c = os.path.join(directory, "c-%d.%s" % (number, extension))
                by_binding = os.path.join(directory, "binding-%d.%s" % (number, extension))
                end_ms = -1 if end is None else round(end * 1000)
                cut_with_the_c_interface(in_path, by_c, round(start * 1000), end_ms, options)
                result = vc.cut(in_path, by_binding, start, end, clock=clock, streams=streams)
                self.assertEqual(result["clock"], clock)
                self.assertEqual(md5(by_binding), md5(by_c))


if __name__ == "__main__":
    unittest.main()
