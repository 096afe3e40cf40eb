#!/usr/bin/env python3
"""Thread scaling of sonvar.clean: 8 threads on 8 arrays against one thread on one, in one run.

The samples are filtered without the GIL, so the 8 threads' throughput should come near 8x one
thread's on a machine with 8 free cores; the target is at least 6x. Each figure is the best of
several rounds, since the machine may be shared; the same work in 8 processes at once is the
peer that shows what the machine allows in the same run. Prints the ratios and exits 1 below
the target only with --check.
"""

import argparse
import multiprocessing
import resource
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


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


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


def _process_worker(barrier, queue, seconds, seed, settings):
    x = signal(seconds, seed)
    sonvar.clean(x[:RATE], RATE, **settings)  # the same warm start the threads have
    barrier.wait()
    start = time.perf_counter()
    sonvar.clean(x, RATE, **settings)
    queue.put((start, time.perf_counter()))


def run_processes(count, seconds, settings) -> float:
    """Seconds for one process per array, all started together: the same work with no shared
    interpreter, the peer that shows what the machine itself allows at the moment."""
    ctx = multiprocessing.get_context("fork")
    barrier, queue = ctx.Barrier(count), ctx.Queue()
    procs = [ctx.Process(target=_process_worker, args=(barrier, queue, seconds, s, settings)) for s in range(count)]
    for p in procs:
        p.start()
    spans = [queue.get() for _ in procs]
    for p in procs:
        p.join()
    return max(e for _, e in spans) - min(s for s, _ in spans)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=120.0, help="audio per array")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="exit 1 below 6x")
    args, _ = parser.parse_known_args(argv)  # `make bench` passes Google Benchmark's flags too

    arrays = [signal(args.seconds, s) for s in range(args.threads)]
    for settings in ({}, {"dynamics": True}):
        for x in arrays:
            sonvar.clean(x[:RATE], RATE, **settings)
        cpu = cpu_seconds()
        one = min(run(arrays[:1], settings) for _ in range(args.rounds))
        cpu_one = (cpu_seconds() - cpu) / args.rounds
        cpu = cpu_seconds()
        many = min(run(arrays, settings) for _ in range(args.rounds))
        cpu_many = (cpu_seconds() - cpu) / args.rounds / args.threads
        ratio = args.threads * one / many
        one_p = min(run_processes(1, args.seconds, settings) for _ in range(args.rounds))
        many_p = min(run_processes(args.threads, args.seconds, settings) for _ in range(args.rounds))
        ratio_p = args.threads * one_p / many_p
        label = ", ".join(f"{k}={v}" for k, v in settings.items()) or "defaults"
        print(f"sonvar.clean, {label}: 1 thread {args.seconds / one:.0f}x real time; "
              f"{args.threads} threads on {args.threads} arrays {args.threads * args.seconds / many:.0f}x real time: "
              f"{ratio:.2f}x the throughput of one (target 6x); {args.threads} processes in the same run: "
              f"{ratio_p:.2f}x one process; CPU time per array with {args.threads} threads "
              f"{cpu_many / cpu_one:.2f}x one thread's (1.0: nothing serialises the threads)")
        if args.check and ratio < 6.0:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
