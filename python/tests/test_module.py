"""adpcm against the format's vectors, a plain decoder model and the built programs' bytes."""

import array
import json
import threading

import numpy as np
import pytest

import adpcm
from conftest import SIGNALS, program, run, signal, wave

# docs/format.md's test vectors: samples and the first coded bytes.
TWENTY = ([-32768, 0, 32767, 0, 32767, 0] * 4)[:20]
VECTORS = [
    ([0] * 32, "77 77 77 77 77 77 22 88 00 00 88 00 88 88 00 00"),
    (TWENTY, "77 77 77 7f 77 77 2f 87 07 0c"),
    ([TWENTY[i ^ 1] for i in range(20)], "77 77 77 f7 77 77 f2 78 70 c0"),
]


@pytest.mark.parametrize("samples,expected", VECTORS)
def test_vectors_of_the_format(samples, expected):
    coded = adpcm.encode(np.array(samples, np.int16), search=0)
    assert coded.hex(" ") == expected


def test_one_source_byte_codes_as_the_format_says():
    # A source of the header and the one byte 0x55: 45 bytes give a file of 45 // 4 + 10.
    coded = adpcm.convert(bytes(44) + b"\x55")
    assert len(coded) == 21 and coded[0] == 0x77 and coded[1:] == bytes(20)


# The decoder as docs/format.md describes it, written apart from the library.
STEPS = [7, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 28, 30, 32, 36, 40, 44, 48, 46,
         60, 64, 72, 88, 96, 104, 116, 124, 140, 156, 172, 192, 208, 232, 252]
INDEX = [-1, -1, -1, -1, 1, 1, 2, 4] * 2


def model_decode(data):
    states = [[0, 0, 0], [0, 0, 0]]  # prediction, step index, step
    out = []
    for byte in data:
        for s, code in ((states[0], byte & 15), (states[1], byte >> 4)):
            step = s[2]
            inc = (step >> 3) + (step if code & 4 else 0) + (step >> 1 if code & 2 else 0)
            inc = (inc + (step >> 2 if code & 1 else 0)) & 0xFF
            s[0] = min(511, max(0, s[0] - inc if code & 8 else s[0] + inc))
            s[1] = min(37, max(0, s[1] + INDEX[code]))
            s[2] = STEPS[s[1]]
            out.append(s[0] * 128 - 32704)
    return out


def test_decode_is_the_model():
    data = np.random.default_rng(7).integers(0, 256, 3000, dtype=np.uint8)
    decoded = adpcm.decode(data.tobytes())
    assert decoded.dtype == np.int16
    assert decoded.tolist() == model_decode(data.tolist())
    # Any buffer of bytes decodes the same.
    for same in (bytearray(data.tobytes()), memoryview(data.tobytes()), data):
        assert np.array_equal(adpcm.decode(same), decoded)


def test_round_trip(named_signal):
    name, x = named_signal
    for search in (0, 12):
        coded = adpcm.encode(x, search=search)
        assert len(coded) == (len(x) + 1) // 2
        decoded = adpcm.decode(coded)
        assert len(decoded) == 2 * len(coded)
        # The measure of the codes and of the samples they decode to agree.
        a, b = adpcm.measure(x, coded), adpcm.measure(x, decoded)
        # A buffer of int16 items is samples, whatever its type; of one-byte items, codes.
        c = adpcm.measure(x, memoryview(decoded))
        d = adpcm.measure(x, memoryview(coded).cast("B"))
        for m in (b, c, d):
            assert (a.snr_db, a.peak_abs_error, a.segmental_snr_db) == (
                m.snr_db, m.peak_abs_error, m.segmental_snr_db)
        assert c.clamped is None and d.clamped == a.clamped
        assert b.clamped is None and (a.clamped is not None or len(x) == 0)
    if name == "music":
        # The search is never worse than the greedy codes, and here closer.
        greedy = adpcm.measure(x, adpcm.encode(x, search=0)).steady_snr_db
        searched = adpcm.measure(x, adpcm.encode(x)).steady_snr_db
        assert searched > greedy > 10


def test_same_as_adpenc(tmp_path, named_signal):
    name, x = named_signal
    src = tmp_path / f"{name}.wav"
    src.write_bytes(wave(x))
    run(program("adpenc"), src, tmp_path / name)
    expected = (tmp_path / f"{name}.dat").read_bytes()
    assert adpcm.convert(src.read_bytes()) == expected
    assert adpcm.convert(src.read_bytes(), threads=3) == expected
    assert adpcm.encode(x, search=0, file=True) == expected


@pytest.mark.parametrize("body", [b"", b"\x01" * 10, bytes(range(256)) * 41 + b"\x07"])
def test_convert_of_any_bytes_is_adpenc(tmp_path, body):
    # Not WAVE files: a header cut short, and bytes that are no samples, odd in length.
    src = tmp_path / "raw.bin"
    src.write_bytes(body)
    run(program("adpenc"), src, tmp_path / "raw")
    assert adpcm.convert(body) == (tmp_path / "raw.dat").read_bytes()


@pytest.mark.parametrize("search", [0, 1, 12, 40, "exact"])
def test_same_as_adptool_encode(tmp_path, search):
    x = SIGNALS["odd"] if search == "exact" else SIGNALS["music"]
    src = tmp_path / "s.wav"
    src.write_bytes(wave(x))
    run(program("adptool"), "encode", "-q", "--search", search, "-j", "2", src, tmp_path / "s")
    expected = (tmp_path / "s.dat").read_bytes()
    for threads in (1, 4):
        assert adpcm.encode(x, search=search, threads=threads, file=True) == expected
    # --raw: adpenc's reading of any file, with the search.
    body = bytes(7) + wave(x)[7:] + b"\x11"
    src.write_bytes(body)
    run(program("adptool"), "encode", "-q", "--raw", "--search", search, src, tmp_path / "r")
    assert adpcm.convert(body, search=search) == (tmp_path / "r.dat").read_bytes()


def test_read_sound_is_adptool_reading(tmp_path):
    if not adpcm.HAS_READER:
        pytest.skip("built without the programs: no read_sound")
    # Stereo at 44.1 kHz, resampled and mixed as adptool encode does.
    x = signal(44100, seed=5)
    stereo = np.stack([x, (x // 2)], axis=1).reshape(-1)
    src = tmp_path / "st.wav"
    src.write_bytes(wave(stereo, rate=44100, channels=2))
    samples, rate, warnings = adpcm.read_sound(str(src))
    assert rate == 22050 and abs(len(samples) - 22050) <= 1 and warnings == []
    run(program("adptool"), "encode", "-q", src, tmp_path / "st")
    assert adpcm.encode(samples, file=True) == (tmp_path / "st.dat").read_bytes()
    own, own_rate, _ = adpcm.read_sound(str(src), rate=None, channel=1)
    assert own_rate == 44100 and np.array_equal(own, x)
    with pytest.raises(ValueError, match="no such file|No such file"):
        adpcm.read_sound(str(tmp_path / "missing.wav"))


def test_measure_is_compare(tmp_path):
    x = SIGNALS["loud"]
    src = tmp_path / "m.wav"
    src.write_bytes(wave(x))
    coded = adpcm.encode(x, file=True)
    (tmp_path / "m.dat").write_bytes(coded)
    p = run(program("adptool"), "compare", "--json", src, tmp_path / "m.dat")
    c = json.loads(p.stdout)
    m = adpcm.measure(x, coded)
    assert (m.samples, m.peak_abs_error, m.peak_at, m.steady_samples, m.steady_peak_abs_error,
            m.clamped, m.wrapped, m.rate, m.frame_samples, m.frames, m.frames_counted) == (
        c["samples"], c["peak_abs_error"], c["peak_at"], c["steady_samples"],
        c["steady_peak_abs_error"], c["clamped"], c["wrapped"], c["rate"], c["frame_samples"],
        c["frames"], c["frames_counted"])
    assert m.clamped > 0 and m.wrapped > 0
    for ours, theirs in ((m.snr_db, c["snr_db"]), (m.steady_snr_db, c["steady_snr_db"]),
                         (m.segmental_snr_db, c["segmental_snr_db"]), (m.gain_db, c["gain_db"])):
        assert round(ours, 4) == pytest.approx(theirs, abs=1e-9)
    assert [(round(t, 6), round(db, 4)) for t, db in m.worst_frames] == [
        (f["start_s"], f["snr_db"]) for f in c["worst_frames"]]


@pytest.mark.parametrize("search,file", [(0, False), (12, False), (0, True), (12, True)])
@pytest.mark.parametrize("piece", [1, 3, 4096])
def test_streaming_in_pieces_is_the_whole(search, file, piece):
    x = SIGNALS["odd"] if piece == 1 else SIGNALS["music"]
    whole = adpcm.encode(x, search=search, file=file, threads=2)
    e = adpcm.Encoder(search=search, file=file, threads=2)
    out = b"".join(e.feed(x[i:i + piece]) for i in range(0, len(x), piece))
    assert e.samples == len(x) and not e.finished
    out += e.finish()
    assert out == whole and e.finished
    if search == 0 and not file:
        # Without a search the codes come as the samples do: all but a lone last sample's.
        e = adpcm.Encoder(search=0)
        assert len(e.feed(x[:1001])) == 500 and len(e.finish()) == 1


def test_samples_in_place_or_copied_code_the_same():
    x = SIGNALS["music"]
    expected = adpcm.encode(x, search=0)
    wide = np.zeros(2 * len(x), np.int16)
    wide[::2] = x
    for same in (wide[::2], x.astype(">i2"), array.array("h", x.tobytes()),
                 memoryview(x.tobytes()).cast("h"), x.astype("<i2")):
        assert adpcm.encode(same, search=0) == expected


BAD = [
    (lambda: adpcm.encode(np.zeros(4)), TypeError, "int16.*not float64"),
    (lambda: adpcm.encode(np.zeros(4, np.int32)), TypeError, "int16.*not int32"),
    (lambda: adpcm.encode([1, 2, 3]), TypeError, "must be a buffer.*list"),
    (lambda: adpcm.encode("abc"), TypeError, "must be a buffer.*str"),
    (lambda: adpcm.encode(np.zeros((2, 3), np.int16)), ValueError, "one-dimensional.*2"),
    (lambda: adpcm.encode(np.int16(3)), ValueError, "one-dimensional.*0"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), search=-1), ValueError, "from 0 to 4096"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), search=4097), ValueError, "from 0 to 4096"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), search="fast"), ValueError, "'exact'"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), search=1.5), TypeError, "search.*float"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), search=True), TypeError, "search.*bool"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), threads=0), ValueError, "threads.*1 to 1024"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), threads=2000), ValueError, "threads"),
    (lambda: adpcm.encode(np.zeros(4, np.int16), threads="2"), TypeError, "threads.*str"),
    (lambda: adpcm.decode(np.zeros(4, np.int16)), TypeError, "bytes.*int16"),
    (lambda: adpcm.decode(np.zeros(8, np.uint8)[::2]), ValueError, "contiguous"),
    (lambda: adpcm.decode(42), TypeError, "buffer.*int"),
    (lambda: adpcm.convert("RIFF"), TypeError, "buffer.*str"),
    (lambda: adpcm.convert(b"", search=5000), ValueError, "from 0 to 4096"),
    (lambda: adpcm.measure(np.zeros(10, np.int16), b"\x77" * 4), ValueError, "fewer"),
    (lambda: adpcm.measure(np.zeros(10, np.int16), np.zeros(9, np.int16)), ValueError, "fewer"),
    (lambda: adpcm.measure(np.zeros(10, np.int16), np.zeros(10)), TypeError, "float64"),
    (lambda: adpcm.measure(np.zeros(10, np.int16), b"\x77" * 5, rate=0), ValueError, "rate"),
    (lambda: adpcm.Encoder(search="best"), ValueError, "'exact'"),
    (lambda: adpcm.Encoder().feed(np.zeros((2, 2), np.int16)), ValueError, "one-dimensional"),
]


@pytest.mark.parametrize("call,kind,message", BAD)
def test_bad_input_raises(call, kind, message):
    with pytest.raises(kind, match=message):
        call()


def test_finished_encoder_refuses_more():
    e = adpcm.Encoder(search=0)
    e.feed(np.zeros(3, np.int16))
    e.finish()
    for again in (lambda: e.feed(np.zeros(3, np.int16)), e.finish):
        with pytest.raises(ValueError, match="finished"):
            again()


def test_read_sound_refuses_bad_settings(tmp_path):
    if not adpcm.HAS_READER:
        pytest.skip("built without the programs: no read_sound")
    src = tmp_path / "s.wav"
    src.write_bytes(wave(SIGNALS["odd"]))
    (tmp_path / "not.wav").write_bytes(b"not a sound at all, not at all")
    for call, kind in ((lambda: adpcm.read_sound(str(src), rate=10), ValueError),
                       (lambda: adpcm.read_sound(str(src), rate="22050"), TypeError),
                       (lambda: adpcm.read_sound(str(src), gain_db=500), ValueError),
                       (lambda: adpcm.read_sound(str(tmp_path / "not.wav")), ValueError)):
        with pytest.raises(kind):
            call()


def test_threads_code_at_once_with_the_same_bytes():
    # Four Python threads coding at once (the GIL released) each get the bytes of one alone.
    x = SIGNALS["music"]
    expected = adpcm.encode(x, threads=1)
    got = [None] * 4

    def work(i):
        got[i] = adpcm.encode(x, threads=1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected] * 4


def test_version_is_the_library():
    # The library's version, which adptool --version also prints.
    assert run(program("adptool"), "--version").stdout.split() == ["adptool", adpcm.__version__]


def test_docstrings_and_hints():
    for f in (adpcm.encode, adpcm.decode, adpcm.convert, adpcm.measure, adpcm.Encoder):
        assert f.__doc__ and len(f.__doc__) > 40
