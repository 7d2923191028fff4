"""THREADS Python threads each code the same minute of sound with the search (one coder
thread each), at once. With the GIL released while coding, two take about as long as one
where two processors are free; held, they would take twice as long. Timed whole by gil.sh."""

import sys
import threading

import numpy as np

import adpcm

threads = int(sys.argv[1])
rng = np.random.default_rng(1)
t = np.arange(60 * 22050) / 22050.0
x = 0.4 * np.sin(2 * np.pi * 440 * t) + 0.1 * rng.standard_normal(len(t))
x = np.round(x * 32767).astype(np.int16)
out = [None] * threads


def work(k):
    out[k] = adpcm.encode(x, threads=1)


workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
assert len(set(out)) == 1 and len(out[0]) == len(x) // 2
