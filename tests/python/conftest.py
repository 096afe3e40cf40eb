"""Shared fixtures: the build's command line, sound files written with the standard library."""

import os
import pathlib
import subprocess
import wave

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
PROFILES = [None, "telephone.ini", "podcast.ini", "loud-room.ini"]


def build_dir() -> pathlib.Path:
    path = os.environ.get("SONVAR_BUILD_DIR")
    if not path:
        pytest.fail("SONVAR_BUILD_DIR must name the build folder (ctest sets it)")
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def sonvar_cli() -> pathlib.Path:
    cli = build_dir() / "sonvar"
    if not cli.is_file():
        pytest.fail(f"{cli} is missing; build the project first")
    return cli


def profile_path(name):
    return None if name is None else str(EXAMPLES / name)


def write_wav16(path, frames: np.ndarray, rate: int) -> np.ndarray:
    """Writes int16 frames of shape (n, channels); returns them as float32 on the [-1, 1] scale."""
    frames = np.asarray(frames, dtype=np.int16)
    if frames.ndim == 1:
        frames = frames[:, None]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.tobytes())
    return (frames / 32768.0).astype(np.float32)


def speechlike(n: int, channels: int, rate: int, seed: int) -> np.ndarray:
    """int16 frames: a voiced tone pair, mains hum and hiss, different on every channel."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    out = []
    for c in range(channels):
        voice = 0.3 * np.sin(2 * np.pi * (220 + 40 * c) * t) * (1 + np.sin(2 * np.pi * 3 * t)) / 2
        voice += 0.1 * np.sin(2 * np.pi * 1100 * t + c)
        hum = 0.2 * np.sin(2 * np.pi * 50 * t)
        out.append(voice + hum + rng.normal(0, 0.03, n))
    return (np.clip(np.stack(out, axis=1), -1, 0.9999) * 32768).astype(np.int16)


def run_cli(cli, *args):
    r = subprocess.run([str(cli), *map(str, args)], capture_output=True, text=True)
    return r


def command_output(cli, wav, out_raw, channels, *args) -> np.ndarray:
    """`sonvar process WAV OUT.raw --float ARGS`: headerless float32, read back as (n, channels)."""
    r = run_cli(cli, "process", wav, out_raw, "--float", "--no-progress", *args)
    assert r.returncode == 0, r.stderr
    return np.fromfile(out_raw, dtype="<f4").reshape(-1, channels)


def write_profile(path, sections: dict) -> str:
    text = "".join(f"[{s}]\n" + "".join(f"{k}={v}\n" for k, v in keys.items()) for s, keys in sections.items())
    pathlib.Path(path).write_text(text)
    return str(path)
