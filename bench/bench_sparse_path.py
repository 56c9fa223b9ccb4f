"""Peak memory and time of a default path (10 x 5 grid) in Python, dense or
sparse storage, then EBIC on it: the Python side of bench_sparse_path.R.
Run once per configuration under /usr/bin/time -v (peak resident memory of
the whole process; the data are generated first and reported apart):

    python3 bench/bench_sparse_path.py [sparse|dense] [P=1000] [RATIO=0.5] [THREADS=4] [LAMBDA2]

L = 3 groups of n = 200, chains of 10 variables (partial correlation 0.4
within a chain), numpy's generator; tau = 0.01. RATIO is lambda_min_ratio
(a larger one keeps every grid point sparse and quick; the dense stacks are
as large whatever it is); with LAMBDA2 the grid is the 10 default lambda1
levels at that one lambda2 level. sparse on this data is the path from data,
which never forms a p x p matrix (p = 20000 fits in a few GB)."""
import resource
import sys
import time
import warnings

import numpy as np

import vorn

mode = sys.argv[1] if len(sys.argv) > 1 else "sparse"
p = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
ratio = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
threads = int(sys.argv[4]) if len(sys.argv) > 4 else 4
lambda2 = [float(sys.argv[5])] if len(sys.argv) > 5 else None
L, n, size = 3, 200, 10
rng = np.random.default_rng(1)
block = np.eye(size)
for i in range(size - 1):
    block[i, i + 1] = block[i + 1, i] = 0.4
r = np.linalg.cholesky(np.linalg.inv(block)).T
xs = [np.hstack([rng.standard_normal((n, size)) @ r for _ in range(p // size)])
      for _ in range(L)]
print("data: %.1f MB, peak RSS after generating %.0f MB"
      % (sum(x.nbytes for x in xs) / 2 ** 20,
         resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
t0 = time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    path = vorn.path(xs, tau=0.01, lambda_min_ratio=ratio, threads=threads,
                     lambda2=lambda2, sparse=mode == "sparse")
    t1 = time.perf_counter()
    path_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    chosen = vorn.select(path, "ebic")
t2 = time.perf_counter()
print("mode %s p %d ratio %g lambda2 %s: path %.1f s (%d points, peak RSS %.0f MB), EBIC %.1f s, "
      "chose %s, peak RSS %.0f MB"
      % (mode, p, ratio, lambda2 or "default", t1 - t0, path.edges.size, path_peak, t2 - t1,
         chosen.selection_["index"], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
print("edges per point:", " ".join(str(e) for e in path.edges.ravel()))
