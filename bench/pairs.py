#!/usr/bin/env python3
# pairs.py: times two programs on one image as whole processes, in turn
# (A B A B ...), and prints each one's best and median and the median of
# the ratios A/B of each pair: on a noisy host, the runs of a pair see
# about the same load.
#
#   bench/pairs.py A B DIR [PAIRS]
#
# Each program runs in DIR (which holds `input`) with its output thrown
# away. A program written as `taskset -c N prog` runs so (the ratio of a
# threaded run to a one-core run of the same build).
import os
import shlex
import statistics
import subprocess
import sys
import time


def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    a, b, cwd = shlex.split(sys.argv[1]), shlex.split(sys.argv[2]), sys.argv[3]
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 11
    timed(a, cwd), timed(b, cwd)  # warm the page cache
    ta, tb = [], []
    for _ in range(pairs):
        ta.append(timed(a, cwd))
        tb.append(timed(b, cwd))
    ratios = [x / y for x, y in zip(ta, tb)]
    print(f"{os.path.basename(os.path.abspath(cwd))}: A best {min(ta):.4f} s, median {statistics.median(ta):.4f} s"
          f" | B best {min(tb):.4f} s, median {statistics.median(tb):.4f} s"
          f" | A/B of the bests {min(ta) / min(tb):.3f}, median of the ratios {statistics.median(ratios):.3f}")


main()
