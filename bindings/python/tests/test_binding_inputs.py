# SPDX-License-Identifier: LGPL-2.1-or-later
"""Inputs the binding hands to the library: protocols (file:NAME, pipe:0,
tcp://) pass unchanged (a stream that cannot seek is cut from its start),
only a missing plain path is InputNotFoundError, and names that are not
UTF-8 still name their files. Outputs are checked with ffprobe."""

import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import unittest

from ffprobe_reading import duration_s
from media_fixtures import scratch, ts_clock_1h02m07

import quillfen_videocut as vc

from binding_support import LIBRARY, WAIT_S, ClockFacts, free_slots, load_library, md5

TS = None  # ts_clock_1h02m07 as ffprobe sees it


def setUpModule():
    global TS
    load_library()
    TS = ClockFacts(ts_clock_1h02m07())


def serve_once(path):
    """A TCP server on 127.0.0.1 that sends path's bytes to one client and
    closes; returns its port and thread."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(WAIT_S)

    def serve():
        try:
            client, _ = listener.accept()
            with client, open(path, "rb") as data:
                try:
                    client.sendall(data.read())
                except OSError:  # the cut stopped reading at its end
                    pass
        finally:
            listener.close()

    thread = threading.Thread(target=serve)
    thread.start()
    return listener.getsockname()[1], thread


class Protocols(unittest.TestCase):
    def test_file_protocol_names_the_same_file(self):
        directory = scratch("file-protocol")
        plain = os.path.join(directory, "plain.mp4")
        prefixed = os.path.join(directory, "prefixed.mp4")
        vc.cut(ts_clock_1h02m07(), plain, 10, 20)
        result = vc.cut("file:" + ts_clock_1h02m07(), prefixed, 10, 20)
        self.assertEqual(result["actual_start_s"], TS.cut_start_s(10))
        self.assertEqual(md5(prefixed), md5(plain))
        self.assertEqual(vc.describe("file:" + ts_clock_1h02m07()).end_s, TS.end_s)

    def test_a_missing_file_behind_a_protocol_is_the_librarys_failure(self):
        directory = scratch("file-protocol-missing")
        missing = "file:" + os.path.join(directory, "missing.ts")
        with self.assertRaises(vc.CutError) as caught:
            vc.cut(missing, os.path.join(directory, "o.mp4"), 0)
        self.assertNotIsInstance(caught.exception, FileNotFoundError)
        self.assertEqual((caught.exception.text, caught.exception.reason),
                         ("cannot open input", os.strerror(errno.ENOENT)))
        self.assertEqual(caught.exception.state, vc.FAILED)
        self.assertEqual(os.listdir(directory), [])

    def test_pipe_0_reads_standard_input(self):
        out = os.path.join(scratch("pipe"), "o.mp4")
        script = ("import sys, json, quillfen_videocut as vc\n"
                  "vc.load(sys.argv[1])\n"
                  "print(json.dumps(vc.cut('pipe:0', sys.argv[2], 0, 10)))\n")
        with open(ts_clock_1h02m07(), "rb") as stdin:
            run = subprocess.run([sys.executable, "-c", script, LIBRARY, out], stdin=stdin,
                                 capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertEqual(result["actual_start_s"], TS.cut_start_s(0))  # the first key frame
        self.assertEqual(result["input_start_s"], TS.start_s)
        self.assertAlmostEqual(duration_s(out), 10 - TS.cut_start_s(0), delta=0.25)

    def test_tcp_reads_a_stream_once(self):
        out = os.path.join(scratch("tcp"), "o.mp4")
        port, server = serve_once(ts_clock_1h02m07())
        try:
            result = vc.cut("tcp://127.0.0.1:%d" % port, out, 0, 10)
        finally:
            server.join(WAIT_S)
        self.assertFalse(server.is_alive())
        self.assertEqual(result["actual_start_s"], TS.cut_start_s(0))
        self.assertAlmostEqual(duration_s(out), 10 - TS.cut_start_s(0), delta=0.25)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_only_a_plain_missing_path_is_input_not_found(self):
        directory = scratch("plain-missing")
        missing = os.path.join(directory, "missing.ts")
        for call in (lambda: vc.cut(missing, os.path.join(directory, "o.mp4"), 0),
                     lambda: vc.describe(missing), lambda: vc.probe(missing)):
            with self.assertRaises(vc.InputNotFoundError) as caught:
                call()
            self.assertEqual(caught.exception.filename, missing)
            self.assertEqual(caught.exception.reason, os.strerror(errno.ENOENT))


class NamesThatAreNotUtf8(unittest.TestCase):
    def test_an_input_named_in_latin1_is_cut_and_described(self):
        directory = os.fsencode(scratch("latin1-input"))
        in_path = os.path.join(directory, b"r\xe9cit.ts")
        shutil.copyfile(ts_clock_1h02m07(), in_path)
        out = os.path.join(directory, b"extrait-\xe9t\xe9.mp4")
        result = vc.cut(in_path, out, 10, 20)
        self.assertEqual(os.fsencode(result["out_path"]), out)
        self.assertTrue(os.path.exists(result["out_path"]))
        self.assertEqual(vc.describe(os.fsdecode(in_path)).end_s, TS.end_s)
        missing = os.path.join(directory, b"absent-\xe9.ts")
        with self.assertRaises(vc.InputNotFoundError) as caught:
            vc.cut(missing, out, 0)
        self.assertEqual(os.fsencode(caught.exception.filename), missing)

    def test_escaped_path_bytes_decode_to_the_same_name(self):
        # A library that escapes a byte that is not UTF-8 as \udcXX, and one
        # that passes it raw, both name the file os.fsdecode names.
        name = b"/tmp/caf\xe9.mp4"
        for text in (b'{"out_path":"/tmp/caf\\udce9.mp4","end_ms":-1}',
                     b'{"out_path":"/tmp/caf\xe9.mp4","end_ms":-1}'):
            with self.subTest(text=text):
                result = vc._with_seconds(vc._parsed(text))
                self.assertEqual(result["out_path"], os.fsdecode(name))
                self.assertEqual(os.fsencode(result["out_path"]), name)
                self.assertIsNone(result["end_s"])


if __name__ == "__main__":
    unittest.main()
