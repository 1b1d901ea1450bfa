/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * quillfen-videocut: cut a time range out of a media file by copying its
 * compressed packets into a new container, and describe media files.
 *
 * The road of one cut
 *   1. videocut_probe(in)            -> JSON with streams and key-frame times
 *   2. id = videocut_start(in, out, start_ms, end_ms)
 *   3. poll videocut_status(id) / videocut_progress(id) until the state is
 *      final (3 done, 4 cancelled, 5 failed)
 *   4. videocut_result(id)           -> JSON with the output's path and size
 *   5. videocut_free(id)             -> exactly once per successful start
 * videocut_start_with (1.1.0) starts a session with options (the file's own
 * clock, a dry run, a choice of streams); videocut_describe (1.1.0) tells a
 * host what it shows and chooses by: the file's span on both clocks, each
 * stream's language, title and dispositions, and the key frames of any
 * window.
 *
 * Returned texts
 *   Every text is owned by the library and lives in static storage: never
 *   free it. Each function always returns the same buffer, valid until that
 *   buffer is next written:
 *     videocut_probe     one buffer for the library, rewritten by every probe
 *     videocut_progress  per session, rewritten by the next progress call for
 *                        that id and by a start that reuses the slot
 *     videocut_result    per session, likewise
 *     videocut_version   constant
 *   Copy a text out if you need it longer.
 *   Every JSON text is valid JSON whatever bytes a path or message holds:
 *   valid UTF-8 passes unchanged, '"' and '\' get a backslash, bytes
 *   0x01..0x1F are dropped, and each byte outside valid UTF-8 becomes
 *   \udcXX (XX its value in hex), as Python's "surrogateescape" decodes it,
 *   so os.fsencode(json.loads(text)["out_path"]) gives the path's bytes.
 *   No text is ever cut.
 *
 * Threads
 *   The library takes no locks. Cuts run on worker threads of their own;
 *   videocut_probe and videocut_describe block the caller until the file
 *   has been read. A host must not overlap: two probes; two describes; two
 *   report calls (progress, result) for the same id; any call naming an id
 *   while videocut_free runs for it; two starts (videocut_start or
 *   videocut_start_with); a start and a free. Everything else may overlap.
 *
 * Paths
 *   Paths are NUL-terminated bytes handed to libavformat exactly as given
 *   (UTF-8 on most systems). The output's name selects its container. A
 *   local output is written to a new file in its directory, which replaces
 *   whatever stands at its name only when the cut is done: a file there, a
 *   symbolic link or a hard link's other names are never written through,
 *   and a failed or cancelled cut leaves them as they were. (An empty file
 *   of one name, such as a host reserves for the cut, is filled where it
 *   stands and emptied again if the cut fails.) The result's out_path is the
 *   name given. Muxers of several files (HLS, DASH, image sequences) write
 *   them in the output's directory as it was when the cut began, replacing
 *   files of the same names, and never through a link. A "file:" prefix
 *   names the same file as the path without it.
 *   Only protocols that read or write exactly what they name are opened:
 *   files, pipe:N, data: and network peers. A spelling through a protocol
 *   that reaches something else (cache:, async:, subfile:, concat:, crypto:,
 *   md5:, tee:, hls+, nested or not) fails as an input that cannot be
 *   opened, or an output that cannot be created.
 *   Playlists, manifests and scripts (HLS, DASH, concat ...) open the files
 *   they list, so they are opened only when the path's extension says so
 *   (.m3u8/.m3u, .mpd, .ffconcat, and the like); one saved under another
 *   name fails as an input that cannot be opened.
 *
 * Blocking
 *   Every open, read and write of a cut stops within moments of a cancel or
 *   a free: files, pipes, sockets and terminals given as pipe:N, FIFOs and
 *   terminals by name, a FIFO output with no reader or one that never reads,
 *   and network streams alike. One exception: opening a FIFO input waits for
 *   its writer, and no cancel can end that wait. The probe's bounds below
 *   hold on all of them.
 *
 * Times
 *   Signed 64-bit milliseconds on the input's own timestamp scale, the same
 *   scale as the probe's key-frame times.
 *
 * Environment
 *   The library starts one thread per running session and no other. It stays
 *   mapped after dlclose (a worker may still be running its code), keeps
 *   nothing between loads, writes no log, reads no environment variable or
 *   file of its own, and never changes FFmpeg's process-wide settings such as
 *   its log level: that is the host's choice.
 *
 * Compatibility
 *   Within SONAME 1 (VIDEOCUT_VERSION_MAJOR 1) the eight functions, their
 *   arguments, result codes, state codes and the meaning of every JSON key
 *   stay as they are. New keys may appear in any JSON text, and new failure
 *   texts may be added: hosts ignore keys they do not know and treat an
 *   unknown failure text as a plain failure. The text after the version in
 *   videocut_version() is for people, not for parsing.
 */
#ifndef QUILLFEN_VIDEOCUT_H
#define QUILLFEN_VIDEOCUT_H

#include <stddef.h>
#include <stdint.h>

#include "videocut_version.h"

#define VIDEOCUT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Session states, as returned by videocut_status and printed in reports.
 * State 1 is not used. */
#define VIDEOCUT_PENDING 0   /* accepted; the worker has not begun */
#define VIDEOCUT_RUNNING 2   /* being set up or copied */
#define VIDEOCUT_DONE 3      /* the output file is complete */
#define VIDEOCUT_CANCELLED 4 /* stopped on request; its new files are deleted */
#define VIDEOCUT_FAILED 5    /* stopped by an error; its new files are deleted */

/* Sessions that can exist at once; ids run from 0 to VIDEOCUT_SLOT_COUNT - 1. */
#define VIDEOCUT_SLOT_COUNT 4

/* Most key-frame times one probe text lists (videocut_probe). */
#define VIDEOCUT_PROBE_KEYFRAME_LIMIT 512

/* Longest accepted path, in bytes without the NUL; videocut_start refuses a
 * longer one with VIDEOCUT_START_BAD_ARGUMENTS. */
#define VIDEOCUT_MAX_PATH_LENGTH 1198

/* videocut_start's refusals (a session id is 0 or more):
 *   BAD_ARGUMENTS  an empty or too long path, a negative start, or an end
 *                  (0 or more) not after the start
 *   NO_FREE_SLOT   every slot holds a session not yet freed
 *   NO_THREAD      the worker thread could not be started */
#define VIDEOCUT_START_BAD_ARGUMENTS (-1)
#define VIDEOCUT_START_NO_FREE_SLOT (-2)
#define VIDEOCUT_START_NO_THREAD (-3)
/* videocut_start_with only: the options text is not a JSON object of known
 * keys with accepted values; its error_text says which. */
#define VIDEOCUT_START_BAD_OPTIONS (-4)

/* The "error" of a failed session's result (state 5):
 *   OPEN_INPUT      the input is missing, unreadable or not a media file,
 *                   or spelt through a protocol that reaches something else
 *   STREAM_INFO     the input opened but its streams could not be worked out
 *   OUTPUT_IS_INPUT the output names the input file; writing would destroy it
 *   OUTPUT_CONTEXT  the output's name selects no container (no extension)
 *   OOM             memory ran out
 *   ADD_STREAM      the output container took no more streams
 *   CODEC_PARAMS    a stream's codec settings could not be carried over
 *   OPEN_OUTPUT     the output cannot be created: missing directory, no
 *                   permission, read-only disk, a directory at its name, or
 *                   a protocol that writes something else than the cut
 *   WRITE_HEADER    the container refused the streams, typically a codec it
 *                   cannot hold
 *   SEEK            the input could not seek to the start
 *   WRITE_FRAME     writing a packet failed: disk full, or the container
 *                   refused a packet's timestamps
 *   WRITE_TRAILER   the end of the file could not be written (disk full),
 *                   or the finished output could not take its name: its
 *                   directory was removed or replaced during the cut
 *   NO_PACKETS      the range holds no packet to copy (it lies past where a
 *                   truncated or partly downloaded input really ends); no
 *                   file is left */
#define VIDEOCUT_ERROR_OPEN_INPUT "cannot open input"
#define VIDEOCUT_ERROR_STREAM_INFO "no stream info"
#define VIDEOCUT_ERROR_OUTPUT_IS_INPUT "output is the input"
#define VIDEOCUT_ERROR_OUTPUT_CONTEXT "cannot create output context"
#define VIDEOCUT_ERROR_OOM "oom"
#define VIDEOCUT_ERROR_ADD_STREAM "cannot add stream"
#define VIDEOCUT_ERROR_CODEC_PARAMS "cannot copy codec params"
#define VIDEOCUT_ERROR_OPEN_OUTPUT "cannot open output file"
#define VIDEOCUT_ERROR_WRITE_HEADER "cannot write header"
#define VIDEOCUT_ERROR_SEEK "seek failed"
#define VIDEOCUT_ERROR_WRITE_FRAME "write frame failed"
#define VIDEOCUT_ERROR_WRITE_TRAILER "cannot write trailer"
#define VIDEOCUT_ERROR_NO_PACKETS "range holds no packets"

/* Memory while reading a raw stream. FFmpeg's parsers gather the bytes of a
 * raw elementary stream (.h264, .hevc, .aac ...) until they find where a
 * packet ends, so a run of bytes that holds no packet end (a hole of zeros
 * in a partly written or sparse file) would be gathered whole. A probe or a
 * cut reads such an input as if it ended where a gathering grew past
 * VIDEOCUT_GATHER_LIMIT_BYTES; what the library holds for one input then
 * stays within a few times that (about 100 MiB), and a cancel lands within
 * moments. Packets of containers (MP4, Matroska, MPEG-TS ...) are not
 * limited, however large. */
#define VIDEOCUT_GATHER_LIMIT_BYTES (32LL << 20)
/* Of sessions started with options only:
 *   NO_STREAM_MATCH a "streams" specifier without "?" matched no stream of
 *                   the input; the result's "reason" names it
 *   NO_STREAMS      the chosen streams leave nothing to cut */
#define VIDEOCUT_ERROR_NO_STREAM_MATCH "stream specifier matches no stream"
#define VIDEOCUT_ERROR_NO_STREAMS "no stream to cut"
/* Of sessions with "start":"exact" only (1.1.0):
 *   CANNOT_HIDE     "exact":"hide" into a container without edit lists
 *                   (only MP4 and MOV hide pictures)
 *   NO_ENCODER      an encoded start needs an encoder this FFmpeg lacks, or
 *                   the codec is one the library encodes no start for; the
 *                   result's "reason" names the encoder and the modes that
 *                   would work ("exact":"hide" into MP4/MOV, or
 *                   "start":"keyframe"). Nothing is written first. Also
 *                   when the video's key frames have no presentation time
 *                   (H.264 in AVI), so that no picture can be found by it.
 *   ENCODE          decoding or encoding the start's pictures failed; the
 *                   "reason" says how */
#define VIDEOCUT_ERROR_CANNOT_HIDE "exact start cannot be hidden in this container"
#define VIDEOCUT_ERROR_NO_ENCODER "no encoder for an exact start"
#define VIDEOCUT_ERROR_ENCODE "exact start encoding failed"

/* Describes the file at path: duration, format, streams and the first video
 * stream's key-frame times (at most 512). Always returns JSON: {"ok":true,...}
 * or {"ok":false,"error":"..."}. Blocks until the file has been read, with
 * three bounds: an input that delivers nothing for VIDEOCUT_PROBE_STALL_MS
 * fails as one that cannot be opened or read (or its key-frame list ends
 * there); opening and reading the stream information take at most
 * VIDEOCUT_PROBE_OPEN_MS; the key-frame scan stops after
 * VIDEOCUT_PROBE_SCAN_MS with the times found so far (a live playlist, an
 * endless stream). */
/* The probe's failure texts ("error" of {"ok":false,...}), videocut_describe's
 * too:
 *   EMPTY_PATH     no path was given
 *   OPEN           the file cannot be opened; libavformat's reason follows
 *                  ("open: No such file or directory")
 *   NO_STREAM_INFO the file opened but its streams could not be worked out
 *   NO_PARAMETERS  the input stalled or the open's time ran out before the
 *                  streams' parameters were read: no streams, or a picture
 *                  without its size or a sound without its rate or channels
 *                  (a file read to its end reports what it holds, zeros
 *                  included, with ok true) */
#define VIDEOCUT_PROBE_ERROR_EMPTY_PATH "empty path"
#define VIDEOCUT_PROBE_ERROR_OPEN "open: "
#define VIDEOCUT_PROBE_ERROR_NO_STREAM_INFO "no stream info"
#define VIDEOCUT_PROBE_ERROR_NO_PARAMETERS "no stream parameters"
#define VIDEOCUT_PROBE_STALL_MS 15000
#define VIDEOCUT_PROBE_OPEN_MS 30000
#define VIDEOCUT_PROBE_SCAN_MS 10000
VIDEOCUT_API const char* videocut_probe(const char* path);

/* Starts cutting in_path from the key frame at or before start_ms up to the
 * first video packet at or past end_ms (without video: the first packet of
 * any stream; end_ms < 0: to the end) into out_path.
 * Returns the session id 0..3; VIDEOCUT_START_BAD_ARGUMENTS (-1),
 * VIDEOCUT_START_NO_FREE_SLOT (-2) or VIDEOCUT_START_NO_THREAD (-3). */
VIDEOCUT_API int videocut_start(const char* in_path, const char* out_path, int64_t start_ms,
                                int64_t end_ms);

/* The session's state (VIDEOCUT_PENDING ... VIDEOCUT_FAILED), or -1 for an
 * id that is not in use. Never blocks. */
VIDEOCUT_API int videocut_status(int id);

/* {"state":..,"percent":..,"processed_ms":..,"total_ms":..,"packets":..},
 * or {"error":"bad id"}. Never blocks. */
VIDEOCUT_API const char* videocut_progress(int id);

/* The outcome: output path and size, actual and requested start, end,
 * packets written, elapsed time; for a failed session the failure text.
 * end_ms is where the cut really ended: the asked end when the copy reached
 * it, else where the copied packets end (a truncated input, one without a
 * stated duration), never before actual_start_ms.
 * {"error":"bad id"} for an id not in use. Never blocks. */
VIDEOCUT_API const char* videocut_result(int id);

/* Asks the session to stop; it deletes the files it wrote and ends in
 * state 4, leaving what stood at the output as it was.
 * No effect on a finished session or an id not in use. */
VIDEOCUT_API void videocut_cancel(int id);

/* Cancels the session if it is still working, waits for its worker to end
 * and releases the slot. A done session's output stays. Blocks until the
 * worker has stopped, which a cancel makes quick (see Blocking above). */
VIDEOCUT_API void videocut_free(int id);

/* VIDEOCUT_VERSION_STRING " (libavformat X.Y.Z)", e.g. "1.0.0 (libavformat
 * 59.27.100)": the libavformat headers the library was built with. */
VIDEOCUT_API const char* videocut_version(void);

/* ---- Added in 1.1.0 ---- */

/* Longest options text videocut_start_with and videocut_describe take, in
 * bytes without the NUL. */
#define VIDEOCUT_MAX_OPTIONS_LENGTH 65536

/* videocut_start with options: options is a JSON object text; NULL, "" and
 * "{}" make exactly the session videocut_start makes. Keys, each optional:
 *   "clock"    "input" (default): start_ms, end_ms and every time of the
 *              session's reports are on the input's own timestamp scale, as
 *              for videocut_start;
 *              "file": they count from the file's start, as players show it
 *              (the input's start time, which videocut_describe reports as
 *              "input_start_ms", is added before the cut and taken off every
 *              reported time).
 *   "dry_run"  true: the session opens the input, finds where the cut would
 *              start and end and reports it as a done session's result would
 *              ("dry_run":true, "packets_written":0), then ends in state 3
 *              having written nothing: no output file, not even an empty one.
 *              false (default): a cut.
 *   "streams"  "default": one output stream per video, audio and subtitle
 *              stream, as videocut_start;
 *              "all": also data streams and attachments (a Matroska font),
 *              each where the output container takes its codec; a stream the
 *              output cannot hold is left out and listed in the result's
 *              "left_out";
 *              or a list of stream specifiers applied in order, as the
 *              ffmpeg tool's -map takes them for one input: "v", "a", "s",
 *              "d" (data), "t" (attachments), "V" (video but still pictures)
 *              with an optional ":N" (the Nth of that type), a bare index
 *              "N", "m:KEY" or "m:KEY:VALUE" (a stream tag); "?" at the end
 *              lets it match nothing, "-" in front removes what it matches.
 *              A specifier without "?" that matches nothing fails the session
 *              with VIDEOCUT_ERROR_NO_STREAM_MATCH.
 *   "subtitles" "copy" (default); "convert": a text subtitle stream the
 *              output cannot hold as it is (SubRip or ASS into MP4) is
 *              decoded and encoded again in the output's own text format
 *              (MP4's timed text), cue by cue; only where this FFmpeg has
 *              that encoder (a bundled FFmpeg has none).
 *   "ranges"   a join: [[start_ms, end_ms], ...] or objects {"start_ms":..,
 *              "end_ms":..,"title":".."}, in order, not overlapping, only the
 *              last end -1 or null (to the end), at most 64; start_ms and
 *              end_ms must then be 0 and -1. The ranges are cut one after
 *              the other into the one output, in one pass, each continuing
 *              the output's time line; the result adds "ranges", per range
 *              requested_start_ms, actual_start_ms, end_ms (the session's
 *              clock), output_start_ms and output_end_ms (the output's), and
 *              progress runs over the output (processed_ms) and the ranges'
 *              sum.
 *   "chapters" with "ranges": "keep" (default) the input's chapters clipped
 *              to each range; "ranges" one chapter per range with its
 *              "title".
 *   "start"    "keyframe" (default): the cut starts at the key frame at or
 *              before start_ms, as videocut_start;
 *              "exact": its first picture is the first of the first video
 *              stream whose time, rounded to the millisecond as the probe
 *              rounds key-frame times, is at or after start_ms. On a key
 *              frame that is a plain copy; between key frames "exact" says
 *              how. Without video the cut starts with the first whole audio
 *              packet at or after start_ms, as any cut does.
 *   "exact"    only with "start":"exact":
 *              "hide": the group is copied from its key frame and the
 *              pictures before the start are hidden by an edit list (MP4 and
 *              MOV outputs only; elsewhere the session fails with
 *              VIDEOCUT_ERROR_CANNOT_HIDE). They stay in the file.
 *              "encode": the pictures from the start up to the next clean
 *              entry point (an IDR picture, a VP8/VP9 key frame, a closed
 *              MPEG-2 group) are encoded anew with the input's codec (H.264
 *              with libx264, HEVC with libx265, VP9 and VP8 with libvpx,
 *              MPEG-2 with FFmpeg's mpeg2video) and the rest copied, in one
 *              pass; an HEVC stream into MP4 is then tagged hev1 (its
 *              parameter sets are in band). Without an encoder the session
 *              fails at once with VIDEOCUT_ERROR_NO_ENCODER.
 *              "auto" (default): "hide" into MP4 and MOV, else "encode".
 *              The end is exact too: where pictures shown before end_ms
 *              need a picture shown past it, MP4 and MOV hide that one, and
 *              other outputs get the pictures from the last key frame
 *              before end_ms encoded anew instead (a seekable input only;
 *              "hide" then fails with VIDEOCUT_ERROR_CANNOT_HIDE).
 * Returns what videocut_start returns, or VIDEOCUT_START_BAD_OPTIONS (-4)
 * when the text is not JSON, not an object, longer than
 * VIDEOCUT_MAX_OPTIONS_LENGTH, or holds an unknown key or a value a key does
 * not take; a refused call uses no slot. On any refusal a reason for people
 * ("unknown option \"clok\"") is written to error_text, NUL-terminated and
 * cut to error_capacity bytes; error_text may be NULL. Does not block.
 * A session started here adds to its result "clock" (and "input_start_ms"
 * on the file clock), "dry_run", "streams" (the input stream index of each
 * output stream, in output order), "left_out"; with "start":"exact" also
 * "start":"exact", "start_mode" ("copy" on a key frame, "hide", "encode", or
 * "keyframe" when no picture at or after the start comes before the end)
 * and "encoded_pictures" (also in its progress), of which
 * "encoded_end_pictures" were encoded at the end, its "actual_start_ms"
 * being the first picture's time; and, for a failed session,
 * "reason": the system's or FFmpeg's own words where there are some ("No
 * space left on device"), beside the fixed "error". */
VIDEOCUT_API int videocut_start_with(const char* in_path, const char* out_path, int64_t start_ms,
                                     int64_t end_ms, const char* options, char* error_text,
                                     size_t error_capacity);

/* Most key-frame times one videocut_describe text lists inside its window;
 * past it the list ends with "complete":false. */
#define VIDEOCUT_DESCRIBE_KEYFRAME_LIMIT 100000

/* Describes the file at path for a host's display, reading it with the
 * probe's bounds (VIDEOCUT_PROBE_STALL_MS, _OPEN_MS, _SCAN_MS). options is a
 * JSON object text (NULL or "" for none) with the optional keys "clock"
 * ("input", the default, or "file": as for videocut_start_with), "from_ms"
 * and "to_ms" (the key-frame window on that clock; by default the whole
 * file). Returns
 *   {"ok":true,"format":..,"clock":..,"input_start_ms":..,
 *    "start_ms":..,"end_ms":..,"duration_ms":..,
 *    "file":{"start_ms":0,"end_ms":..},"input":{"start_ms":..,"end_ms":..},
 *    "streams":[{"index":..,"type":..,"codec":..,"language":..,"title":..,
 *                "dispositions":[..],...}],
 *    "keyframes":{"stream":..,"from_ms":..,"to_ms":..,"times_ms":[..],
 *                 "complete":..}}
 * or {"ok":false,"error":".."} with the probe's texts or "bad options: ..".
 * start_ms and end_ms are the file's first and last time on the chosen
 * clock ("end_ms" -1 when unknown); "times_ms" are the first video stream's
 * key frames inside the window, rounded to the millisecond as the probe
 * rounds them, every one of them ("complete":true) unless the file could not
 * be read to the window's end within the bounds or the list reached
 * VIDEOCUT_DESCRIBE_KEYFRAME_LIMIT. A cut started at one of these times on
 * the same clock begins with that key frame. The text lives in one buffer
 * for the library, rewritten by every describe; a host must not overlap two
 * describes. Blocks like videocut_probe. */
VIDEOCUT_API const char* videocut_describe(const char* path, const char* options);

/* FFmpeg's log levels, for videocut_set_log_level. */
#define VIDEOCUT_LOG_QUIET (-8)
#define VIDEOCUT_LOG_ERROR 16
#define VIDEOCUT_LOG_WARNING 24
#define VIDEOCUT_LOG_INFO 32
#define VIDEOCUT_LOG_VERBOSE 40
#define VIDEOCUT_LOG_DEBUG 48

/* Sets the log level of the FFmpeg the library uses, for hosts that show
 * FFmpeg's own messages (or hide them) without linking FFmpeg themselves.
 * The library calls it never on its own. A library with FFmpeg bundled stays
 * quiet whatever is set: there this does nothing. */
VIDEOCUT_API void videocut_set_log_level(int level);

#ifdef __cplusplus
}
#endif

#endif /* QUILLFEN_VIDEOCUT_H */
