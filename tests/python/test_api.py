"""The numpy API against the command line: shapes, dtypes, alignment, equality, errors, streams."""

import threading
import warnings

import numpy as np
import pytest

import sonvar
from conftest import (PROFILES, command_output, profile_path, run_cli, speechlike, write_profile,
                      write_wav16)

RATE = 16000


def level(db):
    """A threshold in dB of full scale as the engine holds it: a float32 on the 32-bit PCM scale."""
    return np.float32(10.0 ** (db / 20.0) * sonvar.FULL_SCALE)


# --- Equality with `sonvar process` ---------------------------------------------------------------

@pytest.mark.parametrize("rate", [16000, 44100])
@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("profile", PROFILES)
@pytest.mark.parametrize("kernels", ["scaled", "fixed"])
def test_clean_equals_sonvar_process(tmp_path, sonvar_cli, rate, channels, profile, kernels):
    x = write_wav16(tmp_path / "in.wav", speechlike(rate + 1234, channels, rate, seed=channels), rate)
    args = ["--kernels", kernels] + (["--profile", profile_path(profile)] if profile else [])
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "out.raw", channels, *args)
    y = sonvar.clean(x if channels > 1 else x[:, 0], rate, profile_path(profile), kernels=kernels)
    assert np.array_equal(y.reshape(-1, channels), expected)


# Keywords against the profile that says the same; thresholds go into the profile as the float32
# levels the keywords give, written with the 9 digits that bring a float32 back exactly.
SETTING_CASES = [
    (dict(cutoff_lo=200, cutoff_hi=3400), {"Filter": {"CutoffLo": 200, "CutoffHi": 3400}}),
    (dict(cutoff_hi=100), {"Filter": {"CutoffHi": 100}}),
    (dict(bands=[-12, -6, 0, 3, 0, 2, -1]),
     {"Equalizer": {f"Band{j}": g for j, g in enumerate([-12, -6, 0, 3, 0, 2, -1])}}),
    (dict(dynamics=True, compression=2.5, clip_threshold_db=-20, gate_threshold_db=-45),
     {"Clipper": {"Enabled": 1, "Compression": 2.5, "ClipThreshold": "%.9g" % level(-20),
                  "GateThreshold": "%.9g" % level(-45)}}),
    (dict(equalizer=False), {"Equalizer": {"Enabled": 0}}),
]


@pytest.mark.parametrize("settings, sections", SETTING_CASES)
def test_settings_equal_the_profile_that_says_the_same(tmp_path, sonvar_cli, settings, sections):
    x = write_wav16(tmp_path / "in.wav", speechlike(20000, 1, RATE, seed=7), RATE)[:, 0]
    ini = write_profile(tmp_path / "same.ini", sections)
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "out.raw", 1, "--profile", ini)
    assert np.array_equal(sonvar.clean(x, RATE, **settings), expected[:, 0])


def test_keywords_override_the_profile(tmp_path, sonvar_cli):
    x = write_wav16(tmp_path / "in.wav", speechlike(20000, 1, RATE, seed=8), RATE)[:, 0]
    base = write_profile(tmp_path / "base.ini", {"Filter": {"CutoffLo": 1000}, "Equalizer": {"Band3": 9}})
    merged = write_profile(tmp_path / "merged.ini", {"Filter": {"CutoffLo": 200}, "Equalizer": {"Band3": 9}})
    expected = command_output(sonvar_cli, tmp_path / "in.wav", tmp_path / "out.raw", 1, "--profile", merged)
    assert np.array_equal(sonvar.clean(x, RATE, base, cutoff_lo=200), expected[:, 0])


@pytest.mark.parametrize("args, settings", [
    ([], {}),
    (["--profile", "PROFILE"], dict(cutoff_lo=250, dynamics=True)),
])
def test_process_file_writes_what_the_command_writes(tmp_path, sonvar_cli, args, settings):
    write_wav16(tmp_path / "in.wav", speechlike(30000, 2, RATE, seed=3), RATE)
    ini = write_profile(tmp_path / "p.ini", {"Filter": {"CutoffLo": 250}, "Clipper": {"Enabled": 1}})
    args = [ini if a == "PROFILE" else a for a in args]
    assert run_cli(sonvar_cli, "process", tmp_path / "in.wav", tmp_path / "cli.wav", *args).returncode == 0
    info = sonvar.process_file(tmp_path / "in.wav", tmp_path / "py.wav", **settings)
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    assert (info["frames"], info["channels"], info["rate"]) == (30000, 2, RATE)
    assert info["seconds"] == 30000 / RATE and info["summary"].startswith("sonvar: ")


def test_response_equals_sonvar_response(tmp_path, sonvar_cli):
    profile = profile_path("podcast.ini")
    assert run_cli(sonvar_cli, "response", "--rate", 48000, "--profile", profile,
                   "-o", tmp_path / "r.csv").returncode == 0
    csv = np.loadtxt(tmp_path / "r.csv", delimiter=",", skiprows=1)
    freq, gain = sonvar.response(48000, profile)
    assert freq.shape == gain.shape == (512,)
    assert freq[0] == 30.0 and freq[-1] < 24000.0
    # The CSV holds three decimals.
    np.testing.assert_allclose(freq, csv[:, 0], atol=5e-4)
    np.testing.assert_allclose(gain, csv[:, 1], atol=5e-4)


# --- Shapes, dtypes, alignment ---------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda x: x[:, 0].astype(np.float32),
    lambda x: x[:, 0].astype(np.float64),
    lambda x: x.astype(np.float32),
    lambda x: x.astype(np.float64),
    lambda x: np.asfortranarray(x),                  # not C-contiguous
    lambda x: x[::2, :],                             # strided
    lambda x: x[:, :1].astype(np.float32),           # (n, 1)
], ids=["mono32", "mono64", "stereo32", "stereo64", "fortran", "strided", "n_by_1"])
def test_shape_and_dtype_come_back(make):
    x = make(speechlike(9000, 2, RATE, seed=1) / 32768.0)
    before = x.copy()
    y = sonvar.clean(x, RATE)
    assert y.shape == x.shape and y.dtype == x.dtype
    assert not np.shares_memory(x, y)
    assert np.array_equal(x, before)
    # Each channel is its own stream: channel c equals the channel cleaned alone.
    if x.ndim == 2:
        for c in range(x.shape[1]):
            assert np.array_equal(y[:, c], sonvar.clean(np.ascontiguousarray(x[:, c]), RATE))


@pytest.mark.parametrize("settings", [dict(), dict(dynamics=True), dict(kernels="fixed"),
                                      dict(profile=profile_path("telephone.ini"))])
def test_output_lines_up_with_input_and_keeps_its_polarity(settings):
    # A 1 kHz tone in the passband comes out in phase (lag 0, positive correlation).
    t = np.arange(RATE) / RATE
    x = 0.1 * np.sin(2 * np.pi * 1000 * t)
    y = sonvar.clean(x, RATE, **settings)
    mid = slice(4000, 12000)
    lags = range(-8, 9)
    corr = [np.dot(x[mid], np.roll(y, -lag)[mid]) for lag in lags]
    assert lags[int(np.argmax(corr))] == 0 and max(corr) > 0


def test_both_switches_off_pass_the_samples_unchanged():
    x = np.random.default_rng(5).uniform(-1, 1, (5000, 2)).astype(np.float32)
    assert np.array_equal(sonvar.clean(x, RATE, equalizer=False, dynamics=False), x)
    assert sonvar.Voice(RATE, equalizer=False).latency == sonvar.Voice(RATE).block


def test_empty_signal_gives_empty_output():
    assert sonvar.clean(np.zeros((0, 2), np.float32), RATE).shape == (0, 2)


def test_non_finite_samples_are_taken_as_zero_with_a_warning():
    x = np.random.default_rng(2).normal(0, 0.1, 8000)
    bad = x.copy()
    bad[[10, 500, 7000]] = [np.nan, np.inf, -np.inf]
    zeroed = x.copy()
    zeroed[[10, 500, 7000]] = 0.0
    with pytest.warns(RuntimeWarning, match="3 non-finite input samples taken as 0"):
        y = sonvar.clean(bad, RATE)
    assert np.array_equal(y, sonvar.clean(zeroed, RATE))
    with pytest.warns(RuntimeWarning, match="300 non-finite"):
        assert np.isfinite(sonvar.Voice(RATE).process(np.array([np.nan] * 300))).all()


def test_samples_beyond_the_engines_range_are_held_with_a_warning():
    # As the command reads a float file: held at 65536 times full scale, counted, never a failure.
    x = np.random.default_rng(3).normal(0, 0.1, 8000)
    bad = x.copy()
    bad[[20, 4000]] = [1e30, -1e30]
    held = x.copy()
    held[[20, 4000]] = [65536.0, -65536.0]
    with pytest.warns(RuntimeWarning, match="2 input samples beyond 65536 times full scale held there"):
        y = sonvar.clean(bad, RATE)
    assert np.isfinite(y).all()
    assert np.array_equal(y, sonvar.clean(held, RATE))


# --- Errors ---------------------------------------------------------------------------------------

X = np.zeros(1000, np.float32)


def wav(folder):
    write_wav16(folder / "in.wav", np.zeros(100), RATE)
    return folder / "in.wav"


ERROR_CASES = [
    (lambda p: sonvar.clean(np.zeros(1000, np.int16), RATE), ValueError, "float32 or float64"),
    (lambda p: sonvar.clean(np.zeros((10, 2, 2)), RATE), ValueError, r"shape \(n,\) or \(n, channels\)"),
    (lambda p: sonvar.clean(np.zeros((10, 0)), RATE), ValueError, "1 to 4096 channels"),
    (lambda p: sonvar.clean(X, 0), ValueError, "rate must be at least 1"),
    (lambda p: sonvar.clean(X, 16000.0), ValueError, "rate must be an integer"),
    (lambda p: sonvar.clean(X, 40), ValueError, "refused a sample rate of 40 Hz.*Range check error"),
    (lambda p: sonvar.clean(X, RATE, cutof_lo=3), ValueError, "unknown setting 'cutof_lo'"),
    (lambda p: sonvar.clean(X, RATE, cutoff_lo=300.5), ValueError, "cutoff_lo must be an integer"),
    (lambda p: sonvar.clean(X, RATE, cutoff_hi=2 ** 31), ValueError, "cutoff_hi must be a 32-bit integer"),
    (lambda p: sonvar.clean(X, RATE, bands=[0] * 6), ValueError, "bands must be a sequence of 7"),
    (lambda p: sonvar.clean(X, RATE, bands=[0] * 6 + [np.nan]), ValueError, "each band gain must be a finite"),
    (lambda p: sonvar.clean(X, RATE, bands=[1000] * 7), ValueError, "FBands give a kernel beyond the float range"),
    (lambda p: sonvar.clean(X, RATE, equalizer=1), ValueError, "equalizer must be True or False"),
    (lambda p: sonvar.clean(X, RATE, kernels="long"), ValueError, "kernels must be \"scaled\" or \"fixed\""),
    (lambda p: sonvar.clean(X, RATE, compression=0), ValueError, "compression must be a ratio other than 0"),
    (lambda p: sonvar.clean(X, RATE, clip_threshold_db=np.inf), ValueError, "must be a finite number"),
    (lambda p: sonvar.clean(X, RATE, gate_threshold_db=-1e6), ValueError, "a level in dB the engine can hold"),
    (lambda p: sonvar.clean(X, RATE, p / "missing.ini"), OSError, "cannot read profile"),
    (lambda p: sonvar.clean(X, RATE, p), OSError, "is not a file"),
    (lambda p: sonvar.clean(X, RATE, write_profile(p / "b.ini", {"Equalizer": {"Band0": 1000}})),
     ValueError, "refused the profile .*beyond the float range"),
    (lambda p: sonvar.Voice(RATE, 2).process(np.zeros(100)), ValueError, r"2 channel\(s\)"),
    (lambda p: sonvar.Voice(RATE).process(np.zeros((100, 2))), ValueError, r"1 channel\(s\)"),
    (lambda p: sonvar.Voice(RATE, 0), ValueError, "channels must lie in"),
    (lambda p: sonvar.process_file(p / "none.wav", p / "out.wav"), OSError, "cannot open input"),
    (lambda p: sonvar.process_file(wav(p), p / "out.xyz"), OSError, "no sound format is known"),
    (lambda p: sonvar.process_file(wav(p), p / "no" / "out.wav"), OSError, "cannot write to folder"),
    (lambda p: sonvar.process_file(wav(p), p / "in.wav"), OSError, "is the input file"),
    (lambda p: sonvar.process_file(write_profile(p / "text.wav", {"a": {"b": 1}}), p / "out.wav"),
     OSError, "not a sound file"),
]


@pytest.mark.parametrize("call, kind, message", ERROR_CASES)
def test_bad_input_raises_with_the_reason_and_writes_nothing(tmp_path, call, kind, message):
    before = set(tmp_path.rglob("*"))
    with pytest.raises(kind, match=message):
        call(tmp_path)
    made = {p for p in set(tmp_path.rglob("*")) - before if p.name not in ("in.wav", "b.ini", "text.wav")}
    assert not made, f"left behind: {made}"


# --- Streams --------------------------------------------------------------------------------------

# The stream runs blocks of 256, the one-shot path the command's larger blocks, so the transforms
# round differently: float32 steps of 2^-24 through a few thousand-term sums, and the dynamics
# stage's gain, stay below 2e-6 of full scale.
STREAM_TOLERANCE = 2e-6


@pytest.mark.parametrize("channels, settings", [
    (1, dict()),
    (2, dict(dynamics=True)),
    (1, dict(kernels="fixed", cutoff_lo=100)),
    # The profile's hum is "auto", which a live stream can only decide after two seconds of
    # listening while a whole signal is decided from its start: the mains frequency is given.
    (2, dict(profile=profile_path("loud-room.ini"), hum=50)),
])
def test_stream_equals_one_shot_after_the_latency(channels, settings):
    x = speechlike(30000, channels, RATE, seed=11) / 32768.0
    x = x if channels > 1 else x[:, 0]
    voice = sonvar.Voice(RATE, channels, **settings)
    sizes = [1, 7, 255, 256, 257, 1000, 3]
    chunks, i, k = [], 0, 0
    while i < len(x):
        chunks.append(voice.process(x[i:i + sizes[k % len(sizes)]]))
        i += sizes[k % len(sizes)]
        k += 1
    streamed = np.concatenate(chunks)
    assert streamed.shape == x.shape
    lat = voice.latency
    assert np.all(streamed[:voice.block] == 0.0)  # the FIFO's first block
    np.testing.assert_allclose(streamed[lat:], sonvar.clean(x, RATE, **settings)[:len(x) - lat],
                               rtol=0, atol=STREAM_TOLERANCE)
    # Chunking changes nothing, and reset() gives a new stream.
    voice.reset()
    assert np.array_equal(voice.process(x), streamed)


SETTER_CASES = [
    ("cutoff_lo", 200, 200),
    ("cutoff_hi", 9000, RATE // 2),           # held at half the rate, as the engine holds it
    ("bands", [1, -2, 3, -4, 5, -6, 0.5], (1.0, -2.0, 3.0, -4.0, 5.0, -6.0, 0.5)),
    ("equalizer", False, False),
    ("dynamics", True, True),
    ("compression", 3.0, 3.0),
    ("clip_threshold_db", -20.0, pytest.approx(-20.0, abs=1e-6)),   # held as a float32 level
    ("gate_threshold_db", -50.0, pytest.approx(-50.0, abs=1e-6)),
    ("kernels", "fixed", "fixed"),
    ("denoise", -20, -20),
    ("hum", "auto", "auto"),
]


@pytest.mark.parametrize("name, value, back", SETTER_CASES)
def test_settings_round_trip_as_attributes(name, value, back):
    assert set(sonvar.SETTINGS) == {case[0] for case in SETTER_CASES}
    voice = sonvar.Voice(RATE, **{name: value})
    assert getattr(voice, name) == back
    fresh = sonvar.Voice(RATE)
    setattr(fresh, name, value)
    assert getattr(fresh, name) == back
    # An attribute written before the stream gives what the keyword gives.
    x = speechlike(5000, 1, RATE, seed=4)[:, 0] / 32768.0
    assert np.array_equal(fresh.process(x), voice.process(x))


def test_refused_setting_leaves_the_stream_as_it_was():
    x = speechlike(6000, 1, RATE, seed=9)[:, 0] / 32768.0
    voice, twin = sonvar.Voice(RATE, bands=[1] * 7), sonvar.Voice(RATE, bands=[1] * 7)
    a = voice.process(x[:3000])
    with pytest.raises(ValueError, match="beyond the float range"):
        voice.bands = [1000] * 7
    assert voice.bands == (1.0,) * 7
    assert np.array_equal(np.concatenate([a, voice.process(x[3000:])]), twin.process(x))


def test_profile_attribute_loads_the_profile():
    voice = sonvar.Voice(RATE)
    assert voice.profile is None
    voice.profile = profile_path("podcast.ini")
    assert (voice.cutoff_lo, voice.cutoff_hi, voice.dynamics) == (150, 7000, True)
    assert voice.profile.endswith("podcast.ini")
    with pytest.raises(OSError):
        voice.profile = "/nonexistent.ini"


def test_latency_follows_the_switches():
    voice = sonvar.Voice(RATE, kernels="fixed")
    assert voice.latency == voice.block + 384
    voice.dynamics = True
    assert voice.latency == voice.block + 512


# --- Threads --------------------------------------------------------------------------------------

def test_threads_give_the_serial_results():
    signals = [speechlike(40000, 1, RATE, seed=s)[:, 0] / 32768.0 for s in range(6)]
    serial = [sonvar.clean(x, RATE, dynamics=True) for x in signals]
    results = [None] * len(signals)

    def work(i):
        results[i] = sonvar.clean(signals[i], RATE, dynamics=True)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(serial, results):
        assert np.array_equal(a, b)


def test_one_voice_shared_by_threads_stays_whole():
    # One thread at a time filters a Voice; the stream is the serial one in some order of calls.
    voice = sonvar.Voice(RATE)
    chunk = np.full(1000, 0.01)
    outs = []

    def work():
        for _ in range(20):
            outs.append(voice.process(chunk))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    serial = sonvar.Voice(RATE).process(np.tile(chunk, 80))
    assert np.isclose(sum(o.sum() for o in outs), serial.sum(), rtol=1e-9, atol=1e-9)
