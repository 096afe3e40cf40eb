"""denoise= and hum=: the host-side stages in Python, equal to `sonvar process --denoise --hum`."""

import numpy as np
import pytest

import sonvar
from conftest import command_output, run_cli, speechlike, write_profile, write_wav16

RATE = 16000


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("settings, args", [
    (dict(denoise=True), ["--denoise"]),
    (dict(denoise=-30, hum=60), ["--denoise=-30", "--hum", "60"]),
    (dict(hum="auto"), ["--hum", "auto"]),
    (dict(hum=50, kernels="fixed"), ["--hum", "50", "--kernels", "fixed"]),
])
def test_clean_equals_sonvar_process(tmp_path, sonvar_cli, channels, settings, args):
    x = write_wav16(tmp_path / "in.wav", speechlike(3 * RATE + 777, channels, RATE, seed=channels), RATE)
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "out.raw", channels, *args)
    y = sonvar.clean(x if channels > 1 else x[:, 0], RATE, **settings)
    assert np.array_equal(y.reshape(-1, channels), expected)


def test_profile_sections_and_keywords_over_them(tmp_path, sonvar_cli):
    x = write_wav16(tmp_path / "in.wav", speechlike(2 * RATE, 1, RATE, seed=5), RATE)[:, 0]
    ini = write_profile(tmp_path / "p.ini", {"Denoise": {"Enabled": 1, "Depth": -25}, "Hum": {"Frequency": 50}})
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "a.raw", 1, "--profile", ini)
    assert np.array_equal(sonvar.clean(x, RATE, ini), expected[:, 0])
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "b.raw", 1, "--profile", ini,
                              "--denoise=0", "--hum", "0")
    assert np.array_equal(sonvar.clean(x, RATE, ini, denoise=False, hum=0), expected[:, 0])
    voice = sonvar.Voice(RATE, profile=ini)
    assert (voice.denoise, voice.hum) == (-25, 50)


def test_process_file_takes_them_as_the_command_does(tmp_path, sonvar_cli):
    write_wav16(tmp_path / "in.wav", speechlike(30000, 2, RATE, seed=3), RATE)
    assert run_cli(sonvar_cli, "process", tmp_path / "in.wav", tmp_path / "cli.wav", "--denoise", "--hum",
                   "auto").returncode == 0
    info = sonvar.process_file(tmp_path / "in.wav", tmp_path / "py.wav", denoise=True, hum="auto")
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    assert "denoised, -15 dB" in info["summary"] and "50 Hz hum notched (found)" in info["summary"]


# A live Voice adds the suppressor's two 5 ms frames to its latency once a stage is on, and keeps
# them when the stages go off again, so the stream never shifts.
def test_voice_latency_holds_the_suppressors_frames():
    voice = sonvar.Voice(RATE)
    plain = voice.latency
    voice.hum = 50
    assert voice.latency == plain + 160
    voice.denoise = True
    voice.hum = 0
    voice.denoise = False
    assert voice.latency == plain + 160
    y = voice.process(np.zeros(5000, dtype=np.float32))
    assert y.shape == (5000,) and np.all(np.isfinite(y))


@pytest.mark.parametrize("settings, message", [
    (dict(denoise=5), "denoise must be"),
    (dict(denoise=-91), "denoise must be"),
    (dict(denoise="yes"), "denoise must be"),
    (dict(hum=55), "hum must be"),
    (dict(hum="loud"), "hum must be"),
    (dict(hum=True), "hum must be"),
])
def test_bad_values_raise(settings, message):
    with pytest.raises(ValueError, match=message):
        sonvar.clean(np.zeros(100, dtype=np.float32), RATE, **settings)
    with pytest.raises(ValueError, match=message):
        sonvar.Voice(RATE, **settings)


# Live, "auto" passes the first two seconds untouched while it listens, then notches what it heard.
def test_live_auto_listens_first():
    t = np.arange(4 * RATE) / RATE
    # 60 Hz hum with its 7th harmonic, which lies inside the engine's band.
    x = (0.3 * np.sin(2 * np.pi * 700 * t) + 0.05 * np.sin(2 * np.pi * 60 * t)
         + 0.02 * np.sin(2 * np.pi * 420 * t)).astype(np.float32)
    auto, off = sonvar.Voice(RATE, hum="auto"), sonvar.Voice(RATE, hum=50)
    off.hum = 0  # the stages stay, with their latency
    assert auto.latency == off.latency
    y, z = auto.process(x), off.process(x)
    listened = 2 * RATE
    assert np.array_equal(y[:listened], z[:listened])
    def level(v, f):
        w = v[3 * RATE:]
        return abs(np.dot(w, np.exp(-2j * np.pi * f * np.arange(len(w)) / RATE))) * 2 / len(w)
    assert level(y, 420) < 1e-4 * level(z, 420)
    assert level(y, 700) == pytest.approx(level(z, 700), rel=1e-3)
