"""examples/dask_corpus.py on a local cluster of two workers, against `sonvar process`."""

import json
import os
import subprocess
import sys
import time

import numpy as np

from conftest import ROOT, profile_path, run_cli, speechlike, write_wav16


def test_corpus_on_two_workers_equals_sonvar_process(tmp_path, sonvar_cli):
    corpus, out = tmp_path / "corpus", tmp_path / "clean"
    names = ["a.wav", "speaker1/b.wav", "speaker1/deep/c.wav", "speaker2/d.wav"]
    for i, name in enumerate(names):
        (corpus / name).parent.mkdir(parents=True, exist_ok=True)
        write_wav16(corpus / name, speechlike(8000 + 1000 * i, 1 + i % 2, 16000, seed=i), 16000)
    (corpus / "speaker2" / "broken.wav").write_text("not a sound file")
    (corpus / "notes.txt").write_text("not a recording, left alone")
    profile = profile_path("telephone.ini")

    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_corpus.py"), str(corpus), str(out),
                        "--profile", profile, "--workers", "2", "--threads", "1"],
                       capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 1, r.stdout + r.stderr          # one file failed
    assert "cleaned 4 of 5 files" in r.stdout
    assert "failed: speaker2/broken.wav: OSError: input" in r.stdout and "not a sound file" in r.stdout
    for name in names:
        assert run_cli(sonvar_cli, "process", corpus / name, tmp_path / "cli.wav", "--profile", profile,
                       "--no-progress").returncode == 0
        assert (out / name).read_bytes() == (tmp_path / "cli.wav").read_bytes(), name
    # Nothing else was written: no output for the broken file, no temporary leftovers.
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert written == sorted(names)


def test_corpus_on_a_running_scheduler(tmp_path, sonvar_cli):
    corpus, out = tmp_path / "corpus", tmp_path / "clean"
    corpus.mkdir()
    for i in range(3):
        write_wav16(corpus / f"take{i}.wav", speechlike(6000, 1, 16000, seed=40 + i), 16000)
    info = tmp_path / "scheduler.json"
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    daemons = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        daemons.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                                         "--nthreads", "2", "--no-dashboard"],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        r = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_corpus.py"), str(corpus), str(out),
                            "--scheduler", address], capture_output=True, text=True, env=env, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "cleaned 3 of 3 files" in r.stdout
        for i in range(3):
            assert run_cli(sonvar_cli, "process", corpus / f"take{i}.wav", tmp_path / "cli.wav",
                           "--no-progress").returncode == 0
            assert (out / f"take{i}.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    finally:
        for daemon in reversed(daemons):
            daemon.terminate()
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
