"""The split fit from the groups' data (_core.fit_data: no p x p matrix),
the Python side of bench_data_fit.R, one process per run so that
`/usr/bin/time -v` gives its peak memory.

    python3 bench/bench_data_fit.py P [THREADS=4] [LAMBDA1=1] [ROUTE=estimator] [FOLDS=2]

ROUTE "estimator" fits vorn.JointGraphicalLasso (results sparse by default
at this size, so it fits from the data); "native" calls _core.fit_data
directly, without the estimator's checks and result objects; "path" runs
vorn.path(xs, lambda2=[0.05], tau=0.05, sparse=True), the default grid of
10 lambda1 levels, then vorn.select(path, "ebic"), as bench_data_fit.R's
path route does (LAMBDA1 is then the grid's lambda_min_ratio, the
package's 0.1 by default); "cv" and "stars" fit the default path of 10
lambda1 levels (lambda2 = tau = 0.05, LAMBDA1 then its lambda_min_ratio,
0.55 by default), choose by EBIC, then by vorn.select(path, "cv",
folds=FOLDS) or (path, "stars", subsamples=FOLDS), the refits one at a time
(n_jobs=1) on THREADS threads.

Data as bench_data_fit.R makes them (L = 3 groups of n = 200, chains whose
lengths cycle through 10, 20, 50, 100 and 200, each variable plus 0.9 times
the one before, columns scaled to unit variance; numpy's generator, so the
values differ from R's). Prints the seconds of the data generation apart
from the fit's, the components and the edges."""
import resource
import sys
import time
import warnings

import numpy as np

import vorn
from vorn import _core

p = int(sys.argv[1])
threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
route = sys.argv[4] if len(sys.argv) > 4 else "estimator"
selecting = route in ("cv", "stars")
lambda1 = (float(sys.argv[3]) if len(sys.argv) > 3 else 0.1 if route == "path"
           else 0.55 if selecting else 1.0)
folds = int(sys.argv[5]) if len(sys.argv) > 5 else 2
L, n = 3, 200
t0 = time.perf_counter()
first = np.zeros(p, dtype=bool)
at, i, lengths = 0, 0, [10, 20, 50, 100, 200]
while at < p:
    first[at] = True
    at += lengths[i % len(lengths)]
    i += 1
xs = []
for k in range(L):
    rng = np.random.default_rng(17 + k)
    m = rng.standard_normal((n, p))
    for j in np.flatnonzero(~first):
        m[:, j] += 0.9 * m[:, j - 1]
    m -= m.mean(axis=0)
    m /= m.std(axis=0, ddof=1)
    xs.append(np.asfortranarray(m))
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"data: p = {p}, L = {L}, n = {n}, {time.perf_counter() - t0:.2f} s, "
      f"peak RSS so far {peak_mb:.0f} MB")
t1 = time.perf_counter()
if route == "path" or selecting:
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        path = vorn.path(xs, lambda2=[0.05], tau=0.05, nlambda1=10, lambda_min_ratio=lambda1,
                         threads=threads, sparse=True)
        t2 = time.perf_counter()
        ebic = vorn.select(path, "ebic")
        t3 = time.perf_counter()
        if selecting:
            kw = dict(folds=folds) if route == "cv" else dict(subsamples=folds)
            chosen = vorn.select(path, route, random_state=1, n_jobs=1, **kw)
    t4 = time.perf_counter()
    if route == "path":
        for w in said:
            print("warning:", w.message)
    i, j = ebic.selection_["index"]
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"path: {t2 - t1:.2f} s for {path.edges.size} points (lambda1 {path.lambda1.max():.4g}"
          f" .. {path.lambda1.min():.4g}), EBIC {t3 - t2:.2f} s, chose ({i + 1}, {j + 1}) "
          f"(lambda1 {path.lambda1[i]:.4g}), peak RSS {peak_mb:.0f} MB")
    print("edges per point:", " ".join(str(int(e)) for e in path.edges.ravel()))
    if selecting:
        sel = chosen.selection_
        print(f"{route}: {t4 - t3:.2f} s for {folds} "
              f"{'folds' if route == 'cv' else 'subsamples'}, chose {sel['index']} "
              f"(lambda1 {chosen.lambda1:.4g}), peak RSS {peak_mb:.0f} MB")
        print("values:", " ".join("%.8g" % v for v in np.ravel(sel["values"])))
        if route == "stars":
            print("instability:", " ".join("%.6g" % v for v in np.ravel(sel["instability"])))
            print("frequency entries per group:", [f.nnz for f in sel["frequency"]])
    sys.exit(0)
if route == "estimator":
    est = vorn.JointGraphicalLasso(lambda1, 0.05, 0.05, threads=threads).fit(xs)
    elapsed = time.perf_counter() - t1
    ncomp = 1 if est.components_ is None else est.components_.max() + 1
    largest = p if est.components_ is None else np.bincount(est.components_).max()
    edges = sum(len(e) for e in est.edges_)
    kind = "sparse" if isinstance(est.precision_, list) else "dense"
else:
    pairs = np.array([[0, 1], [0, 2], [1, 2]], dtype=np.int32)
    res = _core.fit_data(xs, lambda1, 0.05, 0.05, pairs, np.ones(L), 1e-5, threads)
    elapsed = time.perf_counter() - t1
    comp = res["components"]
    ncomp, largest = comp.max(), np.bincount(comp).max()
    edges = sum((len(om[0]) - p) // 2 for om in res["omega"])
    kind = "native"
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{route} ({kind}): {elapsed:.2f} s, {ncomp} components (largest {largest}), "
      f"{edges} edges, peak RSS {peak_mb:.0f} MB")
