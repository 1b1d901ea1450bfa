#!/usr/bin/env python3
"""Times the library's cuts and probe against the ffmpeg command line and cp.

Every case is a small set of commands that run side by side: within each
round every command of the case runs once, in turn, so that drifts of the
machine hit them alike. A command writes a new output that is deleted after
it, untimed. Wall time comes from a monotonic clock around the children,
CPU time and peak resident memory from their rusage (wait4).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

DEVNULL = subprocess.DEVNULL


def spawn_all(argvs, cpus):
    """Runs the argvs at once and returns one sample: wall s, CPU s (user,
    system), peak RSS of the largest child and the sum of the children's
    peaks (KiB), and the harness's own in-process timing when it printed one
    (the longest wall and the summed CPU of the children)."""
    pre = ["taskset", "-c", cpus] if cpus else []
    start = time.monotonic()
    children = [subprocess.Popen(pre + argv, stdin=DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for argv in argvs]
    sample = {"user": 0.0, "sys": 0.0, "peaks": [], "in_wall": None, "in_cpu": None}
    failed = []
    outputs = []
    for child in children:
        out = child.stdout.read().decode(errors="replace")  # small: a few reports
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        sample["user"] += usage.ru_utime
        sample["sys"] += usage.ru_stime
        sample["peaks"].append(usage.ru_maxrss)
        outputs.append(out)
        if child.returncode != 0:
            failed.append((child.args, child.stderr.read().decode(errors="replace"), out))
        child.stdout.close()
        child.stderr.close()
    sample["wall"] = time.monotonic() - start
    if failed:
        sys.exit(f"command failed: {failed}")
    timings = [line.split() for out in outputs for line in out.splitlines()
               if line.startswith("timing ")]
    if len(timings) == len(argvs):
        values = [dict(field.split("=") for field in timing[1:]) for timing in timings]
        sample["in_wall"] = max(int(v["wall_us"]) for v in values) / 1e6
        sample["in_cpu"] = sum(int(v["cpu_us"]) for v in values) / 1e6
    sample["cpu"] = sample["user"] + sample["sys"]
    sample["rss_kib"] = max(sample["peaks"])
    sample["rss_sum_kib"] = sum(sample["peaks"])
    return sample


class Command:
    def __init__(self, name, argvs, outputs=(), cpus=None):
        self.name, self.argvs, self.outputs, self.cpus = name, argvs, list(outputs), cpus
        self.samples = []

    def run(self):
        for path in self.outputs:
            if os.path.exists(path):
                os.remove(path)
        self.samples.append(spawn_all(self.argvs, self.cpus))
        for path in self.outputs:
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                sys.exit(f"{self.name}: no output {path}")
            os.remove(path)

    def median(self, field):
        values = [sample[field] for sample in self.samples if sample[field] is not None]
        return statistics.median(values) if values else None

    wall = property(lambda self: self.median("wall"))
    cpu = property(lambda self: self.median("cpu"))
    user = property(lambda self: self.median("user"))
    system = property(lambda self: self.median("sys"))
    rss_kib = property(lambda self: self.median("rss_kib"))
    rss_sum_kib = property(lambda self: self.median("rss_sum_kib"))
    in_wall = property(lambda self: self.median("in_wall"))
    in_cpu = property(lambda self: self.median("in_cpu"))


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def run_case(commands, rounds, inputs):
    warm(inputs)
    for command in commands:  # one untimed pass: page cache, lazy binding
        command.run()
        command.samples.clear()
    for _ in range(rounds):
        for command in commands:
            command.run()


class Report:
    def __init__(self):
        self.rows = []       # raw figures
        self.ratios = []     # (what, value, goal text, met)
        self.commands = []   # exact command lines

    def add(self, command):
        self.rows.append(command)
        for argv in command.argvs:
            pre = f"taskset -c {command.cpus} " if command.cpus else ""
            self.commands.append(f"{command.name}: {pre}{' '.join(argv)}")

    def ratio(self, what, value, goal, limit, fmt="{:.2f}"):
        met = "yes" if limit is None or value <= limit else "NO"
        if limit is None:
            met = "-"
        self.ratios.append((what, fmt.format(value), goal, met))

    def at_least(self, what, value, goal, limit):
        self.ratios.append((what, f"{value:.2f}", goal, "yes" if value >= limit else "NO"))

    def print(self, out):
        print("## Raw medians (ms, MiB)", file=out)
        print(f"{'case':46} {'wall':>7} {'cpu':>7} {'user':>7} {'sys':>7} {'in-proc':>7} "
              f"{'in-cpu':>7} {'RSS':>6} {'sumRSS':>6} runs", file=out)

        def opt(seconds):
            return f"{seconds * 1000:7.0f}" if seconds is not None else f"{'-':>7}"

        for c in self.rows:
            print(f"{c.name:46} {opt(c.wall)} {opt(c.cpu)} {opt(c.user)} {opt(c.system)} "
                  f"{opt(c.in_wall)} {opt(c.in_cpu)} {c.rss_kib / 1024:6.1f} "
                  f"{c.rss_sum_kib / 1024:6.1f} {len(c.samples)}", file=out)
        print("\n## Ratios", file=out)
        print(f"{'figure':62} {'value':>8}  {'goal':22} met", file=out)
        for what, value, goal, met in self.ratios:
            print(f"{what:62} {value:>8}  {goal:22} {met}", file=out)
        print("\n## Commands", file=out)
        for line in self.commands:
            print(line, file=out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--long-rounds", type=int, default=3)
    parser.add_argument("--four-cpus", default="0-3")
    parser.add_argument("--two-cpus", default="0-1")
    args = parser.parse_args()

    media = args.media
    out_dir = os.path.join(media, "out")
    os.makedirs(out_dir, exist_ok=True)
    harness = args.harness
    ff = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"]
    report = Report()

    def path(name):
        return os.path.join(media, name)

    def out(name):
        return os.path.join(out_dir, name)

    # Start-up: loading the FFmpeg libraries, paid once per host process.
    idle = Command("start-up: harness idle", [[harness, "idle"]])
    ff_idle = Command("start-up: ffmpeg -version", [["ffmpeg", "-hide_banner", "-version"]])
    run_case([idle, ff_idle], args.rounds * 2, [])
    report.add(idle)
    report.add(ff_idle)

    ranges = [("60s", 120000, 180000), ("5min", 120000, 420000), ("whole", 0, -1)]
    cut_of = {}
    for container in ["mp4", "mkv", "ts"]:
        src = path(f"ten.{container}")
        for label, start, end in ranges:
            dst = out(f"lib.{container}")
            lib = Command(f"{container} {label}: library cut",
                          [[harness, "cut", str(start), str(end), src, dst]], [dst])
            dst_ff = out(f"ff.{container}")
            span = [] if end < 0 else ["-ss", f"{start / 1000:g}", "-to", f"{end / 1000:g}"]
            cli = Command(f"{container} {label}: ffmpeg -c copy",
                          [ff + span + ["-i", src, "-map", "0", "-c", "copy", dst_ff]], [dst_ff])
            commands = [lib, cli]
            if label == "whole":
                dst_cp = out(f"cp.{container}")
                commands.append(Command(f"{container} whole: cp", [["cp", src, dst_cp]], [dst_cp]))
            run_case(commands, args.rounds, [src])
            for command in commands:
                report.add(command)
            cut_of[(container, label)] = commands
            report.ratio(f"{container} {label}: library in-process / ffmpeg wall",
                         lib.in_wall / cli.wall, "<= 0.70", 0.70)
            report.ratio(f"{container} {label}: harness process / ffmpeg wall", lib.wall / cli.wall,
                         "(host: <= 0.80)", 0.80)
            report.ratio(f"{container} {label}: library in-process / ffmpeg CPU",
                         lib.in_cpu / cli.cpu, "-", None)
            if label == "whole":
                limit = 2.0 if container == "mp4" else 3.0
                report.ratio(f"{container} whole: library in-process / cp wall",
                             lib.in_wall / commands[2].wall, f"<= {limit:.0f}", limit)
                report.ratio(f"{container} whole: ffmpeg / cp wall", cli.wall / commands[2].wall,
                             "-", None)

    # Probe against ffprobe's listing of the first video stream's key flags;
    # both read the whole 10-minute file (304 key frames, under the 512 cap).
    for container in ["mp4", "mkv", "ts"]:
        src = path(f"ten.{container}")
        probe = Command(f"{container}: library probe", [[harness, "probe", src]])
        ffprobe = Command(f"{container}: ffprobe packet listing",
                          [["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts,flags", "-of", "csv", src]])
        run_case([probe, ffprobe], args.rounds, [src])
        report.add(probe)
        report.add(ffprobe)
        report.ratio(f"{container}: probe in-process / ffprobe wall", probe.in_wall / ffprobe.wall,
                     "<= 0.60", 0.60)
        report.ratio(f"{container}: probe process / ffprobe wall", probe.wall / ffprobe.wall,
                     "-", None)

    # Peak memory against the cut's length, on the 2-hour MP4 into each
    # output container.
    long_src = path("long.mp4")
    if os.path.exists(long_src):
        for container in ["mkv", "ts", "mp4"]:
            dst = out(f"long.{container}")
            short = Command(f"2h mp4 -> {container} 60s: library cut",
                            [[harness, "cut", "120000", "180000", long_src, dst]], [dst])
            whole = Command(f"2h mp4 -> {container} whole: library cut",
                            [[harness, "cut", "0", "-1", long_src, dst]], [dst])
            commands = [short, whole]
            if container == "mp4":
                dst_ff = out("long_ff.mp4")
                commands += [
                    Command("2h mp4 60s: ffmpeg -c copy",
                            [ff + ["-ss", "120", "-to", "180", "-i", long_src, "-map", "0", "-c",
                                   "copy", dst_ff]], [dst_ff]),
                    Command("2h mp4 whole: ffmpeg -c copy",
                            [ff + ["-i", long_src, "-map", "0", "-c", "copy", dst_ff]], [dst_ff]),
                    Command("2h mp4 whole: cp", [["cp", long_src, dst_ff]], [dst_ff]),
                ]
            run_case(commands, args.long_rounds, [long_src])
            for command in commands:
                report.add(command)
            if container == "mp4":
                ours = (whole.rss_kib - short.rss_kib) / 1024
                theirs = (commands[3].rss_kib - commands[2].rss_kib) / 1024
                report.ratio("2h mp4 -> mp4: RSS growth 60s->whole, library MiB", ours,
                             f"<= ffmpeg's {theirs:.1f}", theirs * 1.05 + 1, "{:.1f}")
                report.ratio("2h mp4 whole: library in-process / ffmpeg wall",
                             whole.in_wall / commands[3].wall, "<= 0.70", 0.70)
                report.ratio("2h mp4 whole: library in-process / cp wall",
                             whole.in_wall / commands[4].wall, "<= 2", 2.0)
            else:
                report.ratio(f"2h mp4 -> {container}: RSS whole / 60s", whole.rss_kib / short.rss_kib,
                             "<= 1.10", 1.10)

    # One cut against four cuts of four different files, as four sessions
    # in one harness and as four harness processes, on four and on two CPUs.
    sources = [path(f"four{i}.mp4") for i in range(1, 5)]
    for cpus, goal in [(args.four_cpus, 3.0), (args.two_cpus, 1.8)]:
        tag = f"cpus {cpus}" if cpus else "cpus unpinned"
        one_dst = out("one.mp4")
        one = Command(f"{tag}: one cut", [[harness, "cut", "0", "-1", sources[0], one_dst]],
                      [one_dst], cpus)
        thread_dsts = [out(f"thread{i}.mp4") for i in range(4)]
        argv = [harness, "cut", "0", "-1"]
        for src, dst in zip(sources, thread_dsts):
            argv += [src, dst]
        threads = Command(f"{tag}: four sessions, one process", [argv], thread_dsts, cpus)
        proc_dsts = [out(f"proc{i}.mp4") for i in range(4)]
        procs = Command(f"{tag}: four processes",
                        [[harness, "cut", "0", "-1", src, dst] for src, dst in zip(sources, proc_dsts)],
                        proc_dsts, cpus)
        # The same bytes copied by cp, once and four times at once: how far
        # the machine itself scales reading and writing four files.
        cp_one = Command(f"{tag}: one cp", [["cp", sources[0], one_dst]], [one_dst], cpus)
        cp_four = Command(f"{tag}: four cp processes",
                          [["cp", src, dst] for src, dst in zip(sources, proc_dsts)], proc_dsts, cpus)
        group = [one, threads, procs, cp_one, cp_four]
        run_case(group, args.rounds, sources)
        for command in group:
            report.add(command)
        report.at_least(f"{tag}: throughput four sessions / one", 4 * one.wall / threads.wall,
                        f">= {goal}", goal)
        report.at_least(f"{tag}: throughput four processes / one", 4 * one.wall / procs.wall,
                        f">= {goal}", goal)
        report.ratio(f"{tag}: four sessions / four processes wall", threads.wall / procs.wall,
                     "<= 1", 1.0)
        report.ratio(f"{tag}: throughput four cp / one cp", 4 * cp_one.wall / cp_four.wall,
                     "-", None)

    report.print(sys.stdout)


if __name__ == "__main__":
    main()
