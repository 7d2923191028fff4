"""adpcm: adpenc's 4-bit ADPCM coder from Python.

numpy in, bytes out: ``encode`` codes int16 samples (with adptool's search by default),
``decode`` plays a coded stream back, ``convert`` is adpenc's conversion of a whole file,
``Encoder`` codes samples that come in pieces and ``measure`` gives adptool compare's figures;
``batch`` codes many sources on a Dask distributed cluster as ``adptool encode -o`` does.
Where the module was built with the programs, ``read_sound`` reads any sound file as adptool
encode does (``HAS_READER`` tells).
"""

from ._adpcm import (
    DEFAULT_SEARCH,
    HAS_READER,
    MAX_SEARCH,
    PLAY_RATE,
    Encoder,
    Measurement,
    __version__,
    convert,
    decode,
    encode,
    measure,
)

from .batch import Result, batch

if HAS_READER:
    from ._adpcm import read_sound

__all__ = [
    "DEFAULT_SEARCH",
    "HAS_READER",
    "MAX_SEARCH",
    "PLAY_RATE",
    "Encoder",
    "Measurement",
    "Result",
    "__version__",
    "batch",
    "convert",
    "decode",
    "encode",
    "measure",
]
if HAS_READER:
    __all__.append("read_sound")
