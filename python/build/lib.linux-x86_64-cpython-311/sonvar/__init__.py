"""Sonvar cleans up a voice: hum and rumble below the band, hiss above it, the voice evened out.

Each signal is band-passed (300 to 2700 Hz by default), shaped by a seven-band equalizer and,
optionally, compressed and limited by a dynamics stage, exactly as the ``sonvar`` command does.

>>> import numpy as np, sonvar
>>> x = np.random.default_rng(0).normal(0, 0.1, 16000).astype(np.float32)
>>> y = sonvar.clean(x, 16000, profile="examples/telephone.ini")      # doctest: +SKIP
>>> voice = sonvar.Voice(16000)                                       # live, block by block
>>> voice.cutoff_hi = 3400
>>> out = voice.process(x[:512])          # 512 samples out, voice.latency behind the input

Samples are float32 or float64 on the [-1, 1] scale, shape (n,) or (n, channels). The samples
are filtered without the GIL, so threads that clean different arrays run at once.
"""

from ._sonvar import (
    FULL_SCALE,
    SETTINGS,
    Voice,
    __version__,
    clean,
    process_file,
    response,
)

__all__ = ["Voice", "clean", "process_file", "response", "SETTINGS", "FULL_SCALE", "__version__"]
