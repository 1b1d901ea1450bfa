# SPDX-License-Identifier: LGPL-2.1-or-later
"""A server on 127.0.0.1 that misbehaves the way bad networks do, for the
tests of stalled inputs and outputs.

    stall_server.py MODE LIFETIME_SECONDS [FILE]

Prints the port it listens on, then serves until LIFETIME_SECONDS have
passed or its standard input closes, and exits by itself either way.

Modes (HTTP unless said):
  silent   accepts and never answers
  headers  sends the headers of a large file, then nothing
  half     sends the headers and FILE (or the asked range) up to its
           middle, then nothing; ranges past the middle come whole
  drip     sends the headers, then one byte of FILE every 0.5 s
  full     serves FILE, with byte ranges, as a web server would
  endless  sends FILE over and over without a length, for ever
  sink     plain TCP: accepts and never reads (a peer that never reads)
  hlsdrip  serves FILE (a playlist) and the files beside it by name; the
           first segment (a name ending in "0.ts") comes in chunks of
           1 KiB every 0.7 s, the others whole
  hlsstall the same, but of the first segment only its first 5640 bytes
           (its stream tables and no whole picture), then nothing
"""

import os
import socket
import sys
import threading
import time

DRIP_INTERVAL = 0.5
HOLD_INTERVAL = 0.2
SEGMENT_CHUNK = 1024
SEGMENT_CHUNK_INTERVAL = 0.7
SEGMENT_TABLES = 30 * 188


def read_request(connection):
    """The request's head, or None when the peer went away."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1")


def byte_range(request, size):
    """(first, last) of a "Range: bytes=A-B" header, or None."""
    for line in request.split("\r\n"):
        if line.lower().startswith("range:") and "bytes=" in line:
            first, _, last = line.split("bytes=", 1)[1].strip().partition("-")
            first = int(first) if first else 0
            last = int(last) if last else size - 1
            return first, min(last, size - 1)
    return None


def hold(connection, stop):
    """Keeps the connection open and silent until the server stops."""
    while not stop.is_set():
        time.sleep(HOLD_INTERVAL)


def headers(length=None, status="200 OK", extra=""):
    text = "HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\n" % status
    if length is not None:
        text += "Content-Length: %d\r\n" % length
    return (text + extra + "\r\n").encode()


def serve_full(connection, request, data):
    span = byte_range(request, len(data))
    if span is None:
        connection.sendall(headers(len(data), extra="Accept-Ranges: bytes\r\n") + data)
        return
    first, last = span
    extra = "Accept-Ranges: bytes\r\nContent-Range: bytes %d-%d/%d\r\n" % (first, last, len(data))
    connection.sendall(headers(last - first + 1, "206 Partial Content", extra))
    connection.sendall(data[first:last + 1])


def requested_file(request, playlist):
    """The bytes of the file beside the playlist that the request names."""
    path = request.split(" ", 2)[1].split("?", 1)[0]
    name = os.path.basename(path)
    with open(os.path.join(os.path.dirname(playlist), name), "rb") as media:
        return name, media.read()


def serve_playlist_files(connection, request, mode, playlist, stop):
    name, data = requested_file(request, playlist)
    connection.sendall(headers(len(data)))
    if not name.endswith("0.ts"):
        connection.sendall(data)
        return True
    if mode == "hlsstall":
        connection.sendall(data[:SEGMENT_TABLES])
        hold(connection, stop)
        return False
    for first in range(0, len(data), SEGMENT_CHUNK):
        if stop.is_set():
            return False
        connection.sendall(data[first:first + SEGMENT_CHUNK])
        time.sleep(SEGMENT_CHUNK_INTERVAL)
    return True


def handle(connection, mode, data, stop):
    try:
        if mode in ("silent", "sink"):
            hold(connection, stop)
            return
        while not stop.is_set():
            request = read_request(connection)
            if request is None:
                return
            if mode in ("hlsdrip", "hlsstall"):
                if serve_playlist_files(connection, request, mode, sys.argv[3], stop):
                    continue
                return
            if mode == "headers":
                connection.sendall(headers(100 * 1024 * 1024))
                hold(connection, stop)
            elif mode == "half":
                # The asked range, as far as the middle of the file.
                span = byte_range(request, len(data))
                if span is None:
                    connection.sendall(headers(len(data), extra="Accept-Ranges: bytes\r\n"))
                    first = 0
                else:
                    first, last = span
                    extra = "Accept-Ranges: bytes\r\nContent-Range: bytes %d-%d/%d\r\n" % (
                        first, last, len(data))
                    connection.sendall(headers(last - first + 1, "206 Partial Content", extra))
                middle = len(data) // 2
                if first >= middle:
                    # The tail, which a demuxer reads for the duration, comes whole.
                    connection.sendall(data[first:] if span is None else data[first:span[1] + 1])
                    continue
                connection.sendall(data[first:middle])
                hold(connection, stop)
            elif mode == "drip":
                connection.sendall(headers(len(data)))
                for byte in data:
                    if stop.is_set():
                        return
                    connection.sendall(bytes([byte]))
                    time.sleep(DRIP_INTERVAL)
            elif mode == "endless":
                connection.sendall(headers())
                while not stop.is_set():
                    connection.sendall(data)
            else:
                serve_full(connection, request, data)
                continue
            return
    except OSError:
        pass
    finally:
        connection.close()


def main():
    mode, lifetime = sys.argv[1], float(sys.argv[2])
    data = b""
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as media:
            data = media.read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "sink":
        # A small receive window, so that a writer fills it quickly.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(connection, mode, data, stop),
                             daemon=True).start()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait(lifetime)
    stop.set()
    os._exit(0)


if __name__ == "__main__":
    main()
