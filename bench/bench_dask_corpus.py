#!/usr/bin/env python3
"""A corpus through examples/dask_corpus.py on a local cluster against `sonvar process -j`.

Writes N recordings (16 kHz mono 16-bit, speech-like tones with hum and hiss), cleans them with
both on the same number of cores, and prints each one's throughput in seconds of audio per
second of wall time and the ratio. The Dask figure counts from the first task's submission to
the last result (the example's own timing) and also with the cluster's start included.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
RATE = 16000


def write_corpus(folder: pathlib.Path, files: int, seconds: float):
    t = np.arange(int(seconds * RATE)) / RATE
    for i in range(files):
        rng = np.random.default_rng(i)
        x = 0.3 * np.sin(2 * np.pi * (180 + 10 * i) * t) + 0.2 * np.sin(2 * np.pi * 50 * t) + rng.normal(0, 0.03, t.size)
        sub = folder / f"speaker{i % 3}"
        sub.mkdir(parents=True, exist_ok=True)
        with wave.open(str(sub / f"take{i:02d}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((np.clip(x, -1, 0.9999) * 32767).astype("<i2").tobytes())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=15)
    parser.add_argument("--seconds", type=float, default=600.0, help="audio per file")
    parser.add_argument("--jobs", type=int, default=8, help="cores for both")
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    args, _ = parser.parse_known_args(argv)  # `make bench` passes Google Benchmark's flags too

    audio = args.files * args.seconds
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        corpus = tmp / "corpus"
        write_corpus(corpus, args.files, args.seconds)
        files = sorted(str(p) for p in corpus.rglob("*.wav"))
        (tmp / "cli").mkdir()

        start = time.perf_counter()
        subprocess.run([str(args.build / "sonvar"), "process", "--out-dir", str(tmp / "cli"), "-j", str(args.jobs),
                        "--no-progress", *files], check=True, stdout=subprocess.DEVNULL)
        cli = time.perf_counter() - start

        env = dict(os.environ, PYTHONPATH=str(args.build / "python"))
        start = time.perf_counter()
        r = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_corpus.py"), str(corpus), str(tmp / "dask"),
                            "--workers", str(args.jobs), "--threads", "1"],
                           check=True, capture_output=True, text=True, env=env)
        dask_total = time.perf_counter() - start
        found = re.search(r"of audio in ([0-9.]+) s", r.stdout)
        dask_tasks = float(found.group(1)) if found else float("nan")
        # Same bytes out of both (the CLI names its outputs after the inputs, flat in one folder).
        for f in files:
            name = pathlib.Path(f).name
            rel = pathlib.Path(f).relative_to(corpus)
            if (tmp / "cli" / name).read_bytes() != (tmp / "dask" / rel).read_bytes():
                print(f"outputs differ for {rel}")
                return 1
        shutil.rmtree(tmp / "cli")

    print(f"{args.files} files of {args.seconds:.0f} s at 16 kHz, {args.jobs} cores:")
    print(f"  sonvar process -j {args.jobs}: {cli:.2f} s, {audio / cli:.0f}x real time")
    print(f"  dask_corpus.py, {args.jobs} workers: {dask_tasks:.2f} s for the tasks ({audio / dask_tasks:.0f}x real time, "
          f"{cli / dask_tasks:.2f}x the command's throughput); {dask_total:.2f} s with the cluster's start "
          f"({audio / dask_total:.0f}x, {cli / dask_total:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
