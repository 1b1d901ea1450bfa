#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Times the library's cuts and probe against the ffmpeg command line and cp.

Every case is a small set of commands that run side by side: within each
round every command of the case runs once, in turn, so that drifts of the
machine hit them alike. A command writes a new output that is deleted after
it, untimed, and its input is read into the page cache first.

Timing tools: hyperfine (one run per call, without a shell) gives the wall
and CPU time of each run; /usr/bin/time gives the peak resident memory, in
an untimed pass that also warms the page cache. The harness adds its own
in-process timing (from its first library call to its last report), which
leaves out the process start-up that a long-lived host pays once.
"""
import argparse
import atexit
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

SCRATCH = tempfile.mkdtemp(prefix="videocut-bench-")
atexit.register(shutil.rmtree, SCRATCH, True)
HYPERFINE_JSON = os.path.join(SCRATCH, "hyperfine.json")
TIMING_FILE = os.path.join(SCRATCH, "harness-timing.txt")
RSS_FILE = os.path.join(SCRATCH, "rss.txt")


def command_line(argvs, cpus):
    """One command line for hyperfine -N: a single argv as it is, several
    argvs as processes started at once by bash, which fails if any fails.
    taskset pins the whole group."""
    pre = ["taskset", "-c", cpus] if cpus else []
    if len(argvs) == 1:
        return pre + argvs[0]
    script = " ".join(shlex.join(argv) + " &" for argv in argvs)
    script += ' for job in $(jobs -p); do wait "$job" || exit 1; done'
    return pre + ["bash", "-c", script]


def run_checked(argv, env=None):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        sys.exit(f"command failed ({done.returncode}): {shlex.join(argv)}\n"
                 f"{done.stderr.decode(errors='replace')[-2000:]}")
    return done


def harness_env():
    env = dict(os.environ)
    env["CUT_HARNESS_TIMING"] = TIMING_FILE
    return env


def read_harness_timing(expected):
    """The longest in-process wall and the summed CPU of the harness
    processes of one run, or None when the run printed no timing."""
    if not os.path.exists(TIMING_FILE):
        return None, None
    with open(TIMING_FILE) as f:
        lines = [line.split() for line in f if line.startswith("timing ")]
    os.remove(TIMING_FILE)
    if len(lines) != expected:
        return None, None
    values = [dict(field.split("=") for field in line[1:]) for line in lines]
    return (max(int(v["wall_us"]) for v in values) / 1e6,
            sum(int(v["cpu_us"]) for v in values) / 1e6)


class Command:
    def __init__(self, name, argvs, outputs=(), cpus=None, harnesses=0):
        self.name, self.argvs, self.outputs, self.cpus = name, argvs, list(outputs), cpus
        self.harnesses = harnesses  # harness processes that print a timing
        self.line = command_line(argvs, cpus)
        self.samples = []
        self.rss_kib = None
        self.stdout = ""  # of the untimed pass: the harness prints its results there

    def _clean(self):
        for path in self.outputs:
            if os.path.exists(path):
                os.remove(path)
        if os.path.exists(TIMING_FILE):
            os.remove(TIMING_FILE)

    def _check_outputs(self):
        for path in self.outputs:
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                sys.exit(f"{self.name}: no output {path}")
            os.remove(path)

    def measure_memory(self):
        """Untimed: the peak RSS of the largest process, from /usr/bin/time."""
        self._clean()
        done = run_checked(["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + self.line,
                           harness_env())
        self.stdout = done.stdout.decode(errors="replace")
        with open(RSS_FILE) as f:
            self.rss_kib = int(f.read().split()[-1])
        self._check_outputs()
        self._clean()

    def run(self):
        self._clean()
        run_checked(["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json",
                     HYPERFINE_JSON, "--", shlex.join(self.line)], harness_env())
        with open(HYPERFINE_JSON) as f:
            result = json.load(f)["results"][0]
        in_wall, in_cpu = read_harness_timing(self.harnesses) if self.harnesses else (None, None)
        self.samples.append({"wall": result["median"], "user": result["user"],
                             "sys": result["system"], "cpu": result["user"] + result["system"],
                             "in_wall": in_wall, "in_cpu": in_cpu})
        self._check_outputs()

    def median(self, field):
        values = [sample[field] for sample in self.samples if sample[field] is not None]
        return statistics.median(values) if values else None

    def spread(self, field):
        values = [sample[field] for sample in self.samples if sample[field] is not None]
        return (min(values), max(values)) if values else None

    wall = property(lambda self: self.median("wall"))
    cpu = property(lambda self: self.median("cpu"))
    user = property(lambda self: self.median("user"))
    system = property(lambda self: self.median("sys"))
    in_wall = property(lambda self: self.median("in_wall"))
    in_cpu = property(lambda self: self.median("in_cpu"))


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def run_case(commands, rounds, inputs):
    warm(inputs)
    for command in commands:  # untimed: page cache, peak memory
        command.measure_memory()
    for _ in range(rounds):
        for command in commands:
            command.run()


class Report:
    def __init__(self):
        self.rows = []       # raw figures
        self.ratios = []     # (what, value, goal text, met)
        self.commands = []   # exact command lines
        self.checks = []     # outputs checked: (name, facts from the result, pictures, ...)

    def add(self, *commands):
        for command in commands:
            self.rows.append(command)
            self.commands.append(f"{command.name}: {shlex.join(command.line)}")

    def ratio(self, what, value, goal, limit, fmt="{:.2f}"):
        met = "-" if limit is None else ("yes" if value <= limit else "NO")
        self.ratios.append((what, fmt.format(value), goal, met))

    def check(self, row):
        self.checks.append(row)

    def at_least(self, what, value, goal, limit):
        self.ratios.append((what, f"{value:.2f}", goal, "yes" if value >= limit else "NO"))

    def print(self, out):
        print("## Raw medians (ms; peak RSS of the largest process in MiB)", file=out)
        print(f"{'case':48} {'wall':>7} {'cpu':>7} {'user':>7} {'sys':>7} {'in-proc':>7} "
              f"{'in-cpu':>7} {'RSS':>7} runs  wall range (in-process if any)", file=out)

        def opt(seconds):
            return f"{seconds * 1000:7.1f}" if seconds is not None else f"{'-':>7}"

        for c in self.rows:
            rss = f"{c.rss_kib / 1024:7.1f}" if c.rss_kib is not None else f"{'-':>7}"
            low, high = c.spread("in_wall" if c.in_wall is not None else "wall")
            print(f"{c.name:48} {opt(c.wall)} {opt(c.cpu)} {opt(c.user)} {opt(c.system)} "
                  f"{opt(c.in_wall)} {opt(c.in_cpu)} {rss} {len(c.samples):4}  "
                  f"{low * 1000:.0f}-{high * 1000:.0f}", file=out)
        print("\n## Ratios (medians; in-process = the harness's own timing, no start-up)",
              file=out)
        print(f"{'figure':64} {'value':>8}  {'goal':24} met", file=out)
        for what, value, goal, met in self.ratios:
            print(f"{what:64} {value:>8}  {goal:24} {met}", file=out)
        if self.checks:
            print("\n## Exact outputs checked (pictures decoded by ffmpeg -xerror against"
                  " ffmpeg -vf trim of the source over the same range)", file=out)
            print(f"{'output':48} {'mode':>6} {'head':>5} {'end':>5} {'start_ms':>8} "
                  f"{'pictures':>8} {'trim':>5} equal", file=out)
            for name, mode, head, end, start_ms, pictures, trimmed in self.checks:
                print(f"{name:48} {mode:>6} {head:>5} {end:>5} {start_ms:>8} {pictures:>8} "
                      f"{trimmed:>5} {'yes' if pictures == trimmed else 'NO'}", file=out)
        print("\n## Commands (each run once per round through: hyperfine -N --runs 1 -- CMD;"
              " peak RSS: /usr/bin/time -f %M CMD)", file=out)
        for line in self.commands:
            print(line, file=out)
        out.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--long-rounds", type=int, default=3)
    parser.add_argument("--four-cpus", default="0-3")
    parser.add_argument("--two-cpus", default="0-1")
    parser.add_argument("--only", default="startup,cuts,probe,long,join,concurrency,builds,exact",
                        help="comma-separated parts to run")
    parser.add_argument("--containers", default="mp4,mkv,ts",
                        help="containers of the cut and probe cases")
    parser.add_argument("--out", help="directory for the outputs (default MEDIA/out)")
    # The two builds side by side: the harness of a bundled-FFmpeg build, and
    # load_time with the library file of each build.
    parser.add_argument("--bundled-harness")
    parser.add_argument("--load-time")
    parser.add_argument("--system-library")
    parser.add_argument("--bundled-library")
    args = parser.parse_args()
    parts = set(args.only.split(","))

    media = args.media
    out_dir = args.out or os.path.join(media, "out")
    os.makedirs(out_dir, exist_ok=True)
    harness, cli = args.harness, args.cli
    ff = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"]
    report = Report()

    def path(name):
        return os.path.join(media, name)

    def out(name):
        return os.path.join(out_dir, name)

    def progress(text):
        print(f"[bench] {text}", file=sys.stderr, flush=True)

    # Start-up: loading the FFmpeg libraries, paid once per host process.
    if "startup" in parts:
        progress("start-up")
        idle = Command("start-up: harness idle", [[harness, "idle"]])
        cli_idle = Command("start-up: videocut version", [[cli, "version"]])
        ff_idle = Command("start-up: ffmpeg -version", [["ffmpeg", "-hide_banner", "-version"]])
        run_case([idle, cli_idle, ff_idle], args.rounds * 3, [])
        report.add(idle, cli_idle, ff_idle)
        report.ratio("start-up: harness idle (ms, reported apart)", idle.wall * 1000, "-", None,
                     "{:.1f}")
        report.ratio("start-up: videocut version (ms)", cli_idle.wall * 1000, "-", None, "{:.1f}")
        report.ratio("start-up: ffmpeg -version (ms)", ff_idle.wall * 1000, "-", None, "{:.1f}")

    ranges = [("60s", 120000, 180000), ("5min", 120000, 420000), ("whole", 0, -1)]
    containers = args.containers.split(",")
    if "cuts" in parts:
        for container in containers:
            src = path(f"ten.{container}")
            for label, start, end in ranges:
                progress(f"cut {container} {label}")
                dst = out(f"lib.{container}")
                lib = Command(f"{container} {label}: library cut (harness)",
                              [[harness, "cut", str(start), str(end), src, dst]], [dst],
                              harnesses=1)
                dst_cli = out(f"cli.{container}")
                span = ["--from", f"{start}ms"] + ([] if end < 0 else ["--to", f"{end}ms"])
                host = Command(f"{container} {label}: videocut cut (CLI)",
                               [[cli, "cut", src, dst_cli] + span], [dst_cli])
                dst_ff = out(f"ff.{container}")
                ff_span = [] if end < 0 else ["-ss", f"{start / 1000:g}", "-to", f"{end / 1000:g}"]
                ffmpeg = Command(f"{container} {label}: ffmpeg -c copy",
                                 [ff + ff_span + ["-i", src, "-map", "0", "-c", "copy", dst_ff]],
                                 [dst_ff])
                commands = [lib, host, ffmpeg]
                if label == "whole":
                    dst_cp = out(f"cp.{container}")
                    commands.append(Command(f"{container} whole: cp", [["cp", src, dst_cp]],
                                            [dst_cp]))
                run_case(commands, args.rounds, [src])
                report.add(*commands)
                report.ratio(f"{container} {label}: library in-process / ffmpeg wall",
                             lib.in_wall / ffmpeg.wall, "<= 0.70", 0.70)
                report.ratio(f"{container} {label}: videocut CLI / ffmpeg wall",
                             host.wall / ffmpeg.wall, "<= 0.80", 0.80)
                report.ratio(f"{container} {label}: harness process / ffmpeg wall",
                             lib.wall / ffmpeg.wall, "-", None)
                report.ratio(f"{container} {label}: library in-process / ffmpeg CPU",
                             lib.in_cpu / ffmpeg.cpu, "-", None)
                if label == "whole":
                    limit = 2.0 if container == "mp4" else 3.0
                    cp = commands[3]
                    report.ratio(f"{container} whole: library in-process / cp wall",
                                 lib.in_wall / cp.wall, f"<= {limit:.0f}", limit)
                    report.ratio(f"{container} whole: ffmpeg / cp wall", ffmpeg.wall / cp.wall,
                                 "-", None)

    # An exact start mid-group (key frames every 2 s): the key-frame cut, the
    # exact cut as the container chooses it (hidden in MP4, encoded head
    # elsewhere), the encoded head in MP4 too, and the ffmpeg tool's exact
    # cut, which re-encodes the whole range with libx264's defaults.
    if "exact" in parts:
        start, end = 121000, 181000
        for container in containers:
            progress(f"exact start {container}")
            src = path(f"ten.{container}")
            cut = [str(start), str(end), src]
            dst_key = out(f"key.{container}")
            key = Command(f"{container} exact 60s: key-frame cut (harness)",
                          [[harness, "cut"] + cut + [dst_key]], [dst_key], harnesses=1)
            dst_exact = out(f"exact.{container}")
            exact = Command(f"{container} exact 60s: exact start (harness)",
                            [[harness, "cut-with", '{"start":"exact"}'] + cut + [dst_exact]],
                            [dst_exact], harnesses=1)
            commands = [key, exact]
            if container == "mp4":
                dst_head = out(f"head.{container}")
                commands.append(Command(
                    f"{container} exact 60s: encoded start (harness)",
                    [[harness, "cut-with", '{"start":"exact","exact":"encode"}'] + cut +
                     [dst_head]], [dst_head], harnesses=1))
            dst_ff = out(f"ffx264.{container}")
            ffmpeg = Command(f"{container} exact 60s: ffmpeg -c:v libx264",
                             [ff + ["-ss", f"{start / 1000:g}", "-to", f"{end / 1000:g}", "-i",
                                    src, "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264",
                                    "-c:a", "copy", dst_ff]], [dst_ff])
            commands.append(ffmpeg)
            run_case(commands, args.long_rounds, [src])
            report.add(*commands)
            trimmed = trimmed_pictures(src, start, end)
            for command in commands[1:]:
                check_exact_output(command, trimmed, report)
            for command in commands[1:-1]:
                report.ratio(f"{command.name} / key-frame cut wall", command.wall / key.wall,
                             "-", None)
                report.ratio(f"{command.name}: wall over the key-frame cut (ms)",
                             (command.wall - key.wall) * 1000, "< 1000", 1000, "{:.0f}")
                report.at_least(f"{command.name}: ffmpeg libx264 / it, wall",
                                ffmpeg.wall / command.wall, ">= 10", 10)
                report.ratio(f"{command.name}: ffmpeg libx264 / it, CPU",
                             ffmpeg.cpu / command.cpu, "-", None)

    # Probe against ffprobe's listing of the first video stream's key
    # packets; both read the whole 10-minute file (304 key frames, under the
    # probe's cap of 512).
    if "probe" in parts:
        for container in containers:
            progress(f"probe {container}")
            src = path(f"ten.{container}")
            probe = Command(f"{container}: library probe (harness)", [[harness, "probe", src]],
                            harnesses=1)
            ffprobe = Command(f"{container}: ffprobe key-packet listing",
                              [["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", src]])
            run_case([probe, ffprobe], args.rounds, [src])
            report.add(probe, ffprobe)
            report.ratio(f"{container}: probe in-process / ffprobe wall",
                         probe.in_wall / ffprobe.wall, "<= 0.60", 0.60)
            report.ratio(f"{container}: probe process / ffprobe wall", probe.wall / ffprobe.wall,
                         "-", None)

    # Peak memory against the cut's length: the 2-hour MP4 into each output
    # container, 60 s against the whole file.
    long_src = path("long.mp4")
    if "long" in parts and os.path.exists(long_src):
        for container in ["mkv", "ts", "mp4"]:
            progress(f"2-hour mp4 -> {container}")
            dst = out(f"long.{container}")
            short = Command(f"2h mp4 -> {container} 60s: library cut",
                            [[harness, "cut", "120000", "180000", long_src, dst]], [dst],
                            harnesses=1)
            whole = Command(f"2h mp4 -> {container} whole: library cut",
                            [[harness, "cut", "0", "-1", long_src, dst]], [dst], harnesses=1)
            dst_ff = out(f"long_ff.{container}")
            ff_short = Command(f"2h mp4 -> {container} 60s: ffmpeg -c copy",
                               [ff + ["-ss", "120", "-to", "180", "-i", long_src, "-map", "0",
                                      "-c", "copy", dst_ff]], [dst_ff])
            ff_whole = Command(f"2h mp4 -> {container} whole: ffmpeg -c copy",
                               [ff + ["-i", long_src, "-map", "0", "-c", "copy", dst_ff]],
                               [dst_ff])
            commands = [short, whole, ff_short, ff_whole]
            if container == "mp4":
                commands.append(Command("2h mp4 whole: cp", [["cp", long_src, dst_ff]], [dst_ff]))
            run_case(commands, args.long_rounds, [long_src])
            report.add(*commands)
            ours = (whole.rss_kib - short.rss_kib) / 1024
            theirs = (ff_whole.rss_kib - ff_short.rss_kib) / 1024
            if container == "mp4":
                report.ratio("2h mp4 -> mp4: RSS growth 60s -> whole, library (MiB)", ours,
                             f"<= ffmpeg's {theirs:.1f} MiB", theirs * 1.05 + 1, "{:.1f}")
                report.ratio("2h mp4 whole: library in-process / ffmpeg wall",
                             whole.in_wall / ff_whole.wall, "<= 0.70", 0.70)
                report.ratio("2h mp4 whole: library in-process / cp wall",
                             whole.in_wall / commands[4].wall, "<= 2", 2.0)
            else:
                report.ratio(f"2h mp4 -> {container}: library RSS whole / 60s",
                             whole.rss_kib / short.rss_kib, "<= 1.10", 1.10)
                report.ratio(f"2h mp4 -> {container}: ffmpeg RSS whole / 60s",
                             ff_whole.rss_kib / ff_short.rss_kib, "-", None)

    # A join of two 20-minute ranges of the 2-hour MP4 in one pass, against
    # the same two ranges cut one after the other: a join should cost about
    # their sum.
    if "join" in parts and os.path.exists(long_src):
        progress("2-hour mp4: a join of two ranges against two cuts")
        spans = [("600", "1800"), ("3600", "4800")]
        singles = []
        for i, (start, end) in enumerate(spans):
            dst = out(f"single{i + 1}.mp4")
            singles.append(Command(f"2h mp4: 20 min cut {i + 1} (videocut)",
                                   [[cli, "cut", long_src, dst, "--from", start, "--to", end,
                                     "-y", "-nostats"]], [dst]))
        dst = out("joined.mp4")
        join = Command("2h mp4: the two ranges joined (videocut --join)",
                       [[cli, "cut", long_src, dst, "--join", "-y", "-nostats"] +
                        [arg for start, end in spans for arg in ("--range", f"{start}-{end}")]],
                       [dst])
        run_case(singles + [join], args.long_rounds, [long_src])
        report.add(*singles, join)
        report.ratio("2h mp4: join of two 20 min ranges / their two cuts' sum, wall",
                     join.wall / (singles[0].wall + singles[1].wall), "<= 1.10", 1.10)

    # One cut against four cuts of four different files, as four sessions
    # in one harness and as four harness processes, on four and on two CPUs.
    if "concurrency" in parts:
        sources = [path(f"four{i}.mp4") for i in range(1, 5)]
        for cpus, goal in [(args.four_cpus, 3.0), (args.two_cpus, 1.8)]:
            progress(f"concurrency on cpus {cpus}")
            tag = f"cpus {cpus}"
            one_dst = out("one.mp4")
            one = Command(f"{tag}: one cut", [[harness, "cut", "0", "-1", sources[0], one_dst]],
                          [one_dst], cpus, harnesses=1)
            thread_dsts = [out(f"thread{i}.mp4") for i in range(4)]
            argv = [harness, "cut", "0", "-1"]
            for src, dst in zip(sources, thread_dsts):
                argv += [src, dst]
            threads = Command(f"{tag}: four sessions, one process", [argv], thread_dsts, cpus,
                              harnesses=1)
            proc_dsts = [out(f"proc{i}.mp4") for i in range(4)]
            procs = Command(f"{tag}: four processes",
                            [[harness, "cut", "0", "-1", src, dst]
                             for src, dst in zip(sources, proc_dsts)], proc_dsts, cpus,
                            harnesses=4)
            # The same bytes copied by cp, once and four times at once: how
            # far the machine itself scales reading and writing four files.
            cp_one = Command(f"{tag}: one cp", [["cp", sources[0], one_dst]], [one_dst], cpus)
            cp_four = Command(f"{tag}: four cp processes",
                              [["cp", src, dst] for src, dst in zip(sources, proc_dsts)],
                              proc_dsts, cpus)
            group = [one, threads, procs, cp_one, cp_four]
            run_case(group, args.rounds, sources)
            report.add(*group)
            report.at_least(f"{tag}: throughput four sessions / one (in-process)",
                            4 * one.in_wall / threads.in_wall, f">= {goal}", goal)
            report.at_least(f"{tag}: throughput four processes / one (process wall)",
                            4 * one.wall / procs.wall, f">= {goal}", goal)
            report.ratio(f"{tag}: four sessions / four processes wall",
                         threads.wall / procs.wall, "<= 1.05", 1.05)
            report.ratio(f"{tag}: throughput four cp / one cp", 4 * cp_one.wall / cp_four.wall,
                         "-", None)

    if "builds" in parts:
        if not (args.bundled_harness and args.load_time and args.system_library and
                args.bundled_library):
            sys.exit("the builds part needs --bundled-harness, --load-time, --system-library "
                     "and --bundled-library")
        compare_builds(args, report, path, out, ff, progress)

    report.print(sys.stdout)


def count_pictures(argv):
    """Pictures that ffmpeg decodes (and shows: edit lists honoured) from argv's input."""
    done = run_checked(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-xerror"] + argv +
                       ["-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framecrc", "-"])
    return sum(1 for line in done.stdout.decode().splitlines()
               if line and not line.startswith("#"))


def trimmed_pictures(src, start_ms, end_ms):
    """The pictures of [start, end) as ffmpeg's trim filter keeps them from a whole decode."""
    trim = f"trim=start={start_ms / 1000:g}:end={end_ms / 1000:g}"
    return count_pictures(["-i", src, "-vf", trim])


def check_exact_output(command, trimmed, report):
    """Runs the command once more, untimed, and keeps its output long enough to count its
    pictures; the harness's result (from the untimed pass) says what was encoded."""
    command._clean()
    run_checked(command.line, harness_env())
    pictures = count_pictures(["-i", command.outputs[0]])
    command._clean()
    results = [json.loads(line) for line in command.stdout.splitlines() if line.startswith("{")]
    if results:
        result = results[-1]
        encoded = result.get("encoded_pictures", 0)
        end = result.get("encoded_end_pictures", 0)
        facts = (result.get("start_mode", "-"), encoded - end, end,
                 result.get("actual_start_ms", "-"))
    else:  # the ffmpeg command line prints no result
        facts = ("-", "-", "-", "-")
    report.check((command.name, *facts, pictures, trimmed))


def compare_builds(args, report, path, out, ff, progress):
    """The system-FFmpeg build against the bundled one, both against the
    ffmpeg command line, whole process: what a host's first cut costs."""
    system, bundled = args.harness, args.bundled_harness

    progress("builds: loading")
    load_sys = Command("load: dlopen, system build", [[args.load_time, args.system_library]],
                       harnesses=1)
    load_bun = Command("load: dlopen, bundled build", [[args.load_time, args.bundled_library]],
                       harnesses=1)
    idle_sys = Command("load: harness idle process, system build", [[system, "idle"]])
    idle_bun = Command("load: harness idle process, bundled build", [[bundled, "idle"]])
    ff_idle = Command("load: ffmpeg -version", [["ffmpeg", "-hide_banner", "-version"]])
    group = [load_sys, load_bun, idle_sys, idle_bun, ff_idle]
    run_case(group, args.rounds * 3, [])
    report.add(*group)
    for command in group:
        value = command.in_wall if command.in_wall is not None else command.wall
        report.ratio(f"{command.name} (ms)", value * 1000, "-", None, "{:.1f}")

    def pair(label, system_argv, bundled_argv, outputs=((), ())):
        """The same harness command on the system and on the bundled build."""
        sys_cmd = Command(f"{label}: system build", [system_argv], outputs[0], harnesses=1)
        bun_cmd = Command(f"{label}: bundled build", [bundled_argv], outputs[1], harnesses=1)
        return sys_cmd, bun_cmd

    for container in args.containers.split(","):
        src = path(f"ten.{container}")
        for label, start, end in [("60s", 120000, 180000), ("whole", 0, -1)]:
            progress(f"builds: cut {container} {label}")
            dsts = out(f"sys.{container}"), out(f"bun.{container}"), out(f"ff.{container}")
            span = [str(start), str(end)]
            ff_span = [] if end < 0 else ["-ss", f"{start / 1000:g}", "-to", f"{end / 1000:g}"]
            ffmpeg = Command(f"{container} {label} cut: ffmpeg -c copy",
                             [ff + ff_span + ["-i", src, "-map", "0", "-c", "copy", dsts[2]]],
                             [dsts[2]])
            sys_cmd, bun_cmd = pair(
                f"{container} {label} cut", [system, "cut"] + span + [src, dsts[0]],
                [bundled, "cut"] + span + [src, dsts[1]], ([dsts[0]], [dsts[1]]))
            group = [sys_cmd, bun_cmd, ffmpeg]
            run_case(group, args.rounds, [src])
            report.add(*group)
            goal = ("<= 0.50", 0.50) if label == "60s" else ("-", None)
            report.ratio(f"{container} {label} cut: bundled process / ffmpeg wall",
                         bun_cmd.wall / ffmpeg.wall, *goal)
            report.ratio(f"{container} {label} cut: system process / ffmpeg wall",
                         sys_cmd.wall / ffmpeg.wall, "< 1.00", 0.999)
            report.ratio(f"{container} {label} cut: bundled / system in-process wall",
                         bun_cmd.in_wall / sys_cmd.in_wall, "-", None)
            report.ratio(f"{container} {label} cut: peak RSS bundled (MiB)",
                         bun_cmd.rss_kib / 1024, f"system {sys_cmd.rss_kib / 1024:.1f}", None,
                         "{:.1f}")

    for container in args.containers.split(","):
        progress(f"builds: probe {container}")
        src = path(f"ten.{container}")
        ffprobe = Command(f"{container} probe: ffprobe key-packet listing",
                          [["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time,flags", "-of", "csv=p=0", src]])
        sys_cmd, bun_cmd = pair(f"{container} probe", [system, "probe", src],
                                [bundled, "probe", src])
        group = [sys_cmd, bun_cmd, ffprobe]
        run_case(group, args.rounds, [src])
        report.add(*group)
        report.ratio(f"{container} probe: bundled process / ffprobe wall",
                     bun_cmd.wall / ffprobe.wall, "<= 0.50", 0.50)
        report.ratio(f"{container} probe: system process / ffprobe wall",
                     sys_cmd.wall / ffprobe.wall, "< 1.00", 0.999)
        report.ratio(f"{container} probe: peak RSS bundled (MiB)", bun_cmd.rss_kib / 1024,
                     f"system {sys_cmd.rss_kib / 1024:.1f}", None, "{:.1f}")


if __name__ == "__main__":
    main()
