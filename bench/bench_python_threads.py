#!/usr/bin/env python3
"""Thread scaling of sonvar.clean: 8 threads on 8 arrays against one thread on one, in one run.

The samples are filtered without the GIL, so the 8 threads' throughput should come near 8x one
thread's on a machine with 8 free cores; the target is at least 6x. Each figure is the best of
several rounds, since the machine may be shared. Prints the ratio and exits 1 below the target
only with --check.
"""

import argparse
import sys
import threading
import time

import numpy as np

import sonvar

RATE = 16000


def signal(seconds: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    return (0.2 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 50 * t)
            + rng.normal(0, 0.02, t.size)).astype(np.float32)


def run(arrays, settings) -> float:
    """Seconds for one thread per array, all started together."""
    barrier = threading.Barrier(len(arrays) + 1)

    def work(x):
        barrier.wait()
        sonvar.clean(x, RATE, **settings)

    threads = [threading.Thread(target=work, args=(x,)) for x in arrays]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=120.0, help="audio per array")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="exit 1 below 6x")
    args, _ = parser.parse_known_args(argv)  # `make bench` passes Google Benchmark's flags too

    arrays = [signal(args.seconds, s) for s in range(args.threads)]
    for settings in ({}, {"dynamics": True}):
        one = min(run(arrays[:1], settings) for _ in range(args.rounds))
        many = min(run(arrays, settings) for _ in range(args.rounds))
        ratio = args.threads * one / many
        label = ", ".join(f"{k}={v}" for k, v in settings.items()) or "defaults"
        print(f"sonvar.clean, {label}: 1 thread {args.seconds / one:.0f}x real time; "
              f"{args.threads} threads on {args.threads} arrays {args.threads * args.seconds / many:.0f}x real time: "
              f"{ratio:.2f}x the throughput of one (target 6x)")
        if args.check and ratio < 6.0:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
