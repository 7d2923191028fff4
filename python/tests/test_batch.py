"""adpcm.batch on a Dask LocalCluster of worker processes, against adptool encode -o."""

import os
import subprocess

import distributed
import numpy as np
import pytest

import adpcm
from conftest import program, signal, wave


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def adptool_encode(*args):
    """adptool encode's exit status (1 where a source failed)."""
    return subprocess.run([program("adptool"), "encode", "-q", *map(str, args)],
                          capture_output=True, text=True).returncode


def dat_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".dat"))


def test_batch_is_adptool_encode_o(tmp_path, client):
    src = tmp_path / "src"
    src.mkdir()
    rng = np.random.default_rng(11)
    paths, given = [], []
    # 40 mono sources at the player's rate, of lengths from none to some seconds, some names
    # with dots in them; 5 stereo ones at 44.1 kHz, mixed and resampled; 4 given as samples
    # (adptool codes the same samples from a WAVE file of them); and one that is no sound.
    for k in range(40):
        name = {3: ".hidden", 4: "take.2", 5: "no-extension"}.get(k, f"s{k:02}")
        n = [0, 1, 2, 1001][k] if k < 4 else int(rng.integers(100, 40000))
        path = src / (name if name == "no-extension" else name + ".wav")
        path.write_bytes(wave(signal(n, seed=k)))
        paths.append(path)
    for k in range(5):
        x = signal(int(rng.integers(1000, 30000)), seed=100 + k)
        stereo = np.stack([x, x[::-1]], axis=1).reshape(-1)
        path = src / f"st{k}.wav"
        path.write_bytes(wave(stereo, rate=44100, channels=2))
        paths.append(path)
    for k in range(4):
        x = signal(int(rng.integers(1, 20000)), seed=200 + k)
        (src / f"given{k}.wav").write_bytes(wave(x))
        given.append((f"given{k}", x))
    broken = src / "broken.wav"
    broken.write_bytes(b"RIFF, and then nothing a sound file holds")
    sources = [str(p) for p in paths] + given + [str(broken)]
    assert len(sources) == 50

    out, ref = tmp_path / "out", tmp_path / "ref"
    out.mkdir()
    # Replaced where coded; kept where its source fails, as adptool keeps it.
    (out / "s01.dat").write_bytes(b"an older coded file")
    (out / "broken.dat").write_bytes(b"kept")
    with distributed.get_task_stream(client) as stream:
        results = adpcm.batch(sources, out, client=client, search=12)
    assert adptool_encode("-o", ref, *paths, *(src / f"{n}.wav" for n, _ in given), broken) == 1

    assert [r.source for r in results] == [str(p) for p in paths] + [n for n, _ in given] + [
        str(broken)]
    failed = [r for r in results if not r.ok]
    assert [r.source for r in failed] == [str(broken)] and str(broken) in failed[0].error
    assert (out / "broken.dat").read_bytes() == b"kept" and not (ref / "broken.dat").exists()
    # The same names, the same bytes, and nothing else left in the folder (no temporary file).
    assert sorted(os.listdir(out)) == sorted(dat_files(ref) + ["broken.dat"])
    assert sorted(os.listdir(out)) == sorted(os.path.basename(r.output) for r in results)
    for r in results[:-1]:
        assert r.ok and r.output == os.path.join(out, r.name + ".dat")
        assert (out / f"{r.name}.dat").read_bytes() == (ref / f"{r.name}.dat").read_bytes(), r.name
    assert {r.name for r in results} >= {".hidden", "take.2", "no-extension", "given3"}
    assert results[0].samples == 0 and results[3].samples == 1001 and results[0].rate == 22050
    # Both worker processes coded some of them.
    assert len({t["worker"] for t in stream.data}) == 2


def test_batch_raw_is_adptool_encode_raw(tmp_path, client):
    bodies = {"short": b"\x01" * 20, "odd": bytes(range(256)) * 9 + b"\x05",
              "wave": wave(signal(5001, seed=9))}
    for name, body in bodies.items():
        (tmp_path / f"{name}.bin").write_bytes(body)
    paths = [str(tmp_path / f"{name}.bin") for name in bodies]
    results = adpcm.batch(paths, tmp_path / "out", client=client, raw=True, search=3)
    assert adptool_encode("--raw", "--search", 3, "-o", tmp_path / "ref", *paths) == 0
    assert all(r.ok for r in results)
    for name in bodies:
        assert (tmp_path / "out" / f"{name}.dat").read_bytes() == (
            tmp_path / "ref" / f"{name}.dat").read_bytes()


def test_batch_on_its_own_cluster(tmp_path):
    given = [(f"g{k}", signal(3000 + k, seed=k)) for k in range(3)]
    results = adpcm.batch(given, tmp_path / "out", search=0)
    for (name, x), r in zip(given, results):
        assert r.ok and (tmp_path / "out" / f"{name}.dat").read_bytes() == adpcm.encode(
            x, search=0, file=True)


BAD = [
    (lambda d: adpcm.batch(["a/x.wav", "b/x.flac"], d), ValueError, "both be coded into"),
    (lambda d: adpcm.batch([("a/b", np.zeros(3, np.int16))], d), ValueError, "file name"),
    (lambda d: adpcm.batch([("x", np.zeros(3))], d), TypeError, "int16"),
    (lambda d: adpcm.batch([42], d), TypeError, "path or a .name, samples. pair"),
    (lambda d: adpcm.batch(["x.wav"], d, searc=3), TypeError, "unknown options searc"),
    (lambda d: adpcm.batch(["x.wav"], d, search=-2), ValueError, "from 0 to"),
    (lambda d: adpcm.batch(["x.wav"], d, rate=10), ValueError, "rate"),
    (lambda d: adpcm.batch([("x", np.zeros(3, np.int16))], d, raw=True), ValueError, "raw"),
]


@pytest.mark.parametrize("call,kind,message", BAD)
def test_batch_refuses_before_any_work(tmp_path, call, kind, message):
    with pytest.raises(kind, match=message):
        call(tmp_path / "out")
    assert not (tmp_path / "out").exists()
