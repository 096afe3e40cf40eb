#!/usr/bin/env python3
"""Clean every recording under IN_DIR into OUT_DIR on a Dask cluster, one task per file.

    dask_corpus.py IN_DIR OUT_DIR [--profile P] [--scheduler ADDRESS] [--workers N] [--threads T]

Each output keeps its input's relative path and format, exactly as `sonvar process IN OUT`
writes it; an output appears only once it is complete. Without --scheduler a local cluster is
started on this machine's cores; with one, the tasks go to that cluster's workers, which must
have the sonvar package and see IN_DIR and OUT_DIR at the same paths (a shared file system).
Files that fail are listed with the reason at the end, and the exit status is then 1.
"""

import argparse
import os
import pathlib
import sys
import time

# Extensions of the formats libsndfile reads; other files under IN_DIR are left alone.
AUDIO_EXTENSIONS = {".wav", ".flac", ".ogg", ".oga", ".opus", ".aif", ".aiff", ".aifc", ".caf", ".w64", ".rf64",
                    ".au", ".snd", ".mp3", ".voc", ".sd2", ".wve"}


def recordings(in_dir: pathlib.Path):
    return sorted(p for p in in_dir.rglob("*") if p.is_file() and p.suffix.lower() in AUDIO_EXTENSIONS)


def clean_file(inp: str, out: str, profile):
    """One task: runs on a worker. Returns the seconds of audio cleaned."""
    import sonvar

    os.makedirs(os.path.dirname(out), exist_ok=True)
    info = sonvar.process_file(inp, out, profile)
    return info["seconds"]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("in_dir", type=pathlib.Path, help="folder of recordings, searched recursively")
    parser.add_argument("out_dir", type=pathlib.Path, help="folder for the cleaned files (same relative paths)")
    parser.add_argument("--profile", help="voice profile (INI file), read on the workers")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--workers", type=int, help="local cluster: worker processes (default: Dask's choice)")
    parser.add_argument("--threads", type=int, help="local cluster: threads per worker (default: Dask's choice)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster, progress, wait

    in_dir, out_dir = args.in_dir.resolve(), args.out_dir.resolve()
    if not in_dir.is_dir():
        parser.error(f"{in_dir} is not a folder")
    if out_dir == in_dir or in_dir in out_dir.parents:
        parser.error("OUT_DIR must lie outside IN_DIR")
    profile = str(pathlib.Path(args.profile).resolve()) if args.profile else None
    if profile and not os.path.isfile(profile):
        parser.error(f"profile {profile} is not a file")
    files = recordings(in_dir)
    if not files:
        print(f"no recordings under {in_dir}")
        return 0

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, dashboard_address=None)
        client = Client(cluster)
    try:
        start = time.perf_counter()
        futures = [client.submit(clean_file, str(f), str(out_dir / f.relative_to(in_dir)), profile,
                                 key=f"clean-{i}", pure=False, retries=0)
                   for i, f in enumerate(files)]
        progress(futures)
        wait(futures)
        elapsed = time.perf_counter() - start
        audio, failed = 0.0, []
        for f, future in zip(files, futures):
            if future.status == "finished":
                audio += future.result()
            else:
                error = future.exception()
                failed.append((f, f"{type(error).__name__}: {error}"))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    done = len(files) - len(failed)
    speed = audio / elapsed if elapsed > 0 else 0.0
    print(f"\ncleaned {done} of {len(files)} files, {audio:.1f} s of audio in {elapsed:.2f} s "
          f"({speed:.0f}x real time) into {out_dir}")
    for f, reason in failed:
        print(f"failed: {f.relative_to(in_dir)}: {reason}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
