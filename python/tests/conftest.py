"""What the module's tests share: the built programs, WAVE files and test signals."""

import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest


def program(name):
    """The built program NAME from ADP_BIN (ctest sets it to the build's bin/)."""
    folder = os.environ.get("ADP_BIN")
    if not folder:
        pytest.skip("ADP_BIN names no folder of built programs")
    path = Path(folder) / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def run(*args, **kw):
    """Runs a program; its completed process, which must have succeeded."""
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    assert p.returncode == 0, f"{args}: {p.returncode}\n{p.stderr}"
    return p


def wave(samples, rate=22050, channels=1):
    """The canonical 44-byte-header WAVE file of int16 samples (interleaved for channels > 1)."""
    data = np.asarray(samples, dtype="<i2").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels,
                                     2 * channels, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def signal(n, seed=1, loud=False):
    """n samples of a fixed test sound: two tones, a sweep and noise, full scale where loud."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 22050.0
    x = 0.35 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * (100 + 3000 * t) * t)
    x += 0.1 * rng.standard_normal(n)
    if loud:
        x *= 3.0
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)


# Sources of the tests, by name: short, odd, silent, loud enough to clamp and wrap.
SIGNALS = {
    "empty": np.zeros(0, np.int16),
    "one": np.array([12345], np.int16),
    "odd": signal(1001, seed=2),
    "silence": np.zeros(3000, np.int16),
    "loud": signal(20000, seed=3, loud=True),
    "music": signal(30001, seed=4),
}


@pytest.fixture(params=sorted(SIGNALS))
def named_signal(request):
    return request.param, SIGNALS[request.param]
