#!/usr/bin/env python3
# host.py: times the threaded engine against one core of the same build on
# the host as it is, on a host kept busy, or on a few cores, in pairs (one
# core, then threads, then one core ...), and gives the wall time and the CPU
# time (user + system) of each.
#
#   bench/host.py PROGRAM IMAGES [options] [name ...]
#     IMAGES      a directory of images written by `wholerun --write`
#     --busy K    K processes compute without end beside every run (by
#                 default none; `--busy host` is all cores but two)
#     --cores L   the threaded runs may use the cores in L (taskset list);
#                 by default all this process may use
#     --pairs N   pairs per image (7)
#     --capacity  also measures what independent processes get: one
#                 one-core run on each core of L at once, against one alone,
#                 in the same pairs; a speed-up of the threads is to be
#                 compared with that
#
# Each run's output is checked against IMAGES/NAME/expected.
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time


def cores_of(spec):
    cores = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cores.extend(range(int(lo), int(hi or lo) + 1))
    return cores


def timed(commands, cwd, expected):
    """Runs the commands at once; returns wall seconds and CPU seconds of all."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    procs = [subprocess.Popen(c, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for c in commands]
    outs = [p.communicate()[0] for p in procs]
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for out in outs:
        if out != expected:
            sys.exit(f"{cwd}: wrong output")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("images")
    parser.add_argument("names", nargs="*")
    parser.add_argument("--busy", default="0")
    parser.add_argument("--cores")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--capacity", action="store_true")
    args = parser.parse_intermixed_args()

    allowed = sorted(os.sched_getaffinity(0))
    cores = cores_of(args.cores) if args.cores else allowed
    busy = len(allowed) - 2 if args.busy == "host" else int(args.busy)
    program = os.path.abspath(args.program)
    one = ["taskset", "-c", str(cores[0]), program]
    threads = ["taskset", "-c", ",".join(map(str, cores)), program]
    names = args.names or sorted(os.listdir(args.images))

    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    try:
        print(f"{len(cores)} cores for the threads, {busy} busy processes beside")
        for name in names:
            cwd = os.path.join(args.images, name)
            with open(os.path.join(cwd, "expected"), "rb") as f:
                expected = f.read()
            timed([one], cwd, expected)  # warm the page cache
            runs = {"one": [], "threads": [], "apart": []}
            for _ in range(args.pairs):
                runs["one"].append(timed([one], cwd, expected))
                runs["threads"].append(timed([threads], cwd, expected))
                if args.capacity:
                    apart = [["taskset", "-c", str(c), program] for c in cores]
                    runs["apart"].append(timed(apart, cwd, expected))
            speed = statistics.median(o[0] / t[0] for o, t in zip(runs["one"], runs["threads"]))
            cpu = statistics.median(t[1] / o[1] for o, t in zip(runs["one"], runs["threads"]))
            line = (f"{name}: one core {statistics.median(w for w, _ in runs['one']):.4f} s,"
                    f" threads {statistics.median(w for w, _ in runs['threads']):.4f} s;"
                    f" speed-up {speed:.2f}, CPU time {cpu:.2f} x one core's (medians of {args.pairs} pairs)")
            if args.capacity:
                capacity = statistics.median(len(cores) * o[0] / a[0] for o, a in zip(runs["one"], runs["apart"]))
                line += f"; independent processes get {capacity:.2f} cores, threads {speed / capacity:.2f} of that"
            print(line, flush=True)
    finally:
        for s in spinners:
            s.kill()


main()
