# Type hints of the compiled part of adpcm (python/module.cpp).
import array
from typing import Literal, Optional, Union

import numpy
import numpy.typing

# What the functions read in place: anything with the buffer protocol of the right item type.
_Samples = Union[numpy.typing.NDArray[numpy.int16], array.array, memoryview]
_Bytes = Union[bytes, bytearray, memoryview, numpy.typing.NDArray[numpy.uint8]]
_Search = Union[int, Literal["exact"]]

__version__: str
MAX_SEARCH: int
DEFAULT_SEARCH: int
PLAY_RATE: int
HAS_READER: bool

def encode(
    samples: _Samples,
    *,
    search: _Search = 12,
    threads: Optional[int] = None,
    file: bool = False,
) -> bytes: ...
def decode(data: _Bytes) -> numpy.typing.NDArray[numpy.int16]: ...
def convert(
    file_bytes: _Bytes, *, search: _Search = 0, threads: Optional[int] = None
) -> bytes: ...

class Encoder:
    def __init__(
        self, *, search: _Search = 12, threads: Optional[int] = None, file: bool = False
    ) -> None: ...
    def feed(self, samples: _Samples) -> bytes: ...
    def finish(self) -> bytes: ...
    @property
    def samples(self) -> int: ...
    @property
    def finished(self) -> bool: ...

class Measurement:
    rate: int
    frame_samples: int
    samples: int
    snr_db: Optional[float]
    peak_abs_error: int
    peak_at: int
    steady_samples: int
    steady_snr_db: Optional[float]
    steady_peak_abs_error: Optional[int]
    clamped: Optional[int]
    wrapped: Optional[int]
    frames: int
    frames_counted: int
    segmental_snr_db: Optional[float]
    worst_frames: list[tuple[float, Optional[float]]]
    gain_db: Optional[float]

def measure(
    source: _Samples, decoded: Union[_Bytes, _Samples], *, rate: int = 22050
) -> Measurement: ...
def read_sound(
    path: str,
    *,
    rate: Optional[int] = 22050,
    channel: int = 0,
    gain_db: float = 0.0,
    normalize: bool = False,
) -> tuple[numpy.typing.NDArray[numpy.int16], int, list[str]]: ...
def _write_file(path: str, data: _Bytes) -> None: ...
