"""adpcm.batch of the sound files in SRC_DIR into OUT_DIR on a LocalCluster of WORKERS worker
processes (one thread each), started and stopped here: what dask_vs_adptool.sh times.
usage: batch.py WORKERS OUT_DIR SRC_DIR"""

import os
import sys

import distributed

import adpcm

if __name__ == "__main__":
    workers, out, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sources = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            results = adpcm.batch(sources, out, client=client)
    failed = [r for r in results if not r.ok]
    for r in failed:
        print(r.error, file=sys.stderr)
    sys.exit(1 if failed else 0)
