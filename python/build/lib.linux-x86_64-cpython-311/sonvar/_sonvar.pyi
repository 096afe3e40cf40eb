"""Type hints for the compiled part of the sonvar package."""

import os
from typing import Dict, Literal, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

__version__: str
FULL_SCALE: float
SETTINGS: Tuple[str, ...]

_Samples = TypeVar("_Samples", npt.NDArray[np.float32], npt.NDArray[np.float64])
_Path = Union[str, "os.PathLike[str]"]
_Kernels = Literal["scaled", "fixed"]

def clean(
    x: _Samples,
    rate: int,
    profile: _Path | None = ...,
    *,
    cutoff_lo: int = ...,
    cutoff_hi: int = ...,
    bands: Sequence[float] = ...,
    equalizer: bool = ...,
    dynamics: bool = ...,
    clip_threshold_db: float = ...,
    gate_threshold_db: float = ...,
    compression: float = ...,
    kernels: _Kernels = ...,
    denoise: bool | int = ...,
    hum: int | Literal["auto"] = ...,
) -> _Samples: ...

def response(
    rate: int,
    profile: _Path | None = ...,
    *,
    cutoff_lo: int = ...,
    cutoff_hi: int = ...,
    bands: Sequence[float] = ...,
    equalizer: bool = ...,
    dynamics: bool = ...,
    clip_threshold_db: float = ...,
    gate_threshold_db: float = ...,
    compression: float = ...,
    kernels: _Kernels = ...,
    denoise: bool | int = ...,
    hum: int | Literal["auto"] = ...,
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

def process_file(
    inp: _Path,
    out: _Path,
    profile: _Path | None = ...,
    *,
    cutoff_lo: int = ...,
    cutoff_hi: int = ...,
    bands: Sequence[float] = ...,
    equalizer: bool = ...,
    dynamics: bool = ...,
    clip_threshold_db: float = ...,
    gate_threshold_db: float = ...,
    compression: float = ...,
    kernels: _Kernels = ...,
    denoise: bool | int = ...,
    hum: int | Literal["auto"] = ...,
) -> Dict[str, Union[int, float, str]]: ...

class Voice:
    def __init__(
        self,
        rate: int,
        channels: int = ...,
        profile: _Path | None = ...,
        *,
        cutoff_lo: int = ...,
        cutoff_hi: int = ...,
        bands: Sequence[float] = ...,
        equalizer: bool = ...,
        dynamics: bool = ...,
        clip_threshold_db: float = ...,
        gate_threshold_db: float = ...,
        compression: float = ...,
        kernels: _Kernels = ...,
        denoise: bool | int = ...,
        hum: int | Literal["auto"] = ...,
    denoise: bool | int = ...,
    hum: int | Literal["auto"] = ...,
    ) -> None: ...
    def process(self, x: _Samples) -> _Samples: ...
    def reset(self) -> None: ...
    @property
    def latency(self) -> int: ...
    @property
    def rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def block(self) -> int: ...
    profile: str | None
    kernels: _Kernels
    bands: Tuple[float, float, float, float, float, float, float]
    cutoff_lo: int
    cutoff_hi: int
    clip_threshold_db: float
    gate_threshold_db: float
    compression: float
    dynamics: bool
    equalizer: bool
    denoise: bool | int
    hum: int | Literal["auto"]
