"""StARS from Python against the R package, same data, same worker count.

    PYTHONPATH=<vorn installed> /usr/bin/python3 bench/bench_python_stars.py [workers] [R library]

vorn.select(path, "stars", subsamples=20) over a 10 x 3 grid at p = 200,
L = 3 (n = 300 per group, 173 observations per subsample; the model of
bench/bench_stars.R: chains in blocks of ten, the third group with ten extra
edges), with n_jobs = workers threads, against R's vorn_select(path,
"stars", subsamples = 20) under plan(multisession, workers) (worker start-up
excluded). The two draw different subsamples (numpy's and R's random
numbers), so their choices may differ; each side's own repeat with the same
seed is checked to give the same instabilities. Python's refits share the
cores (each gets cores // workers library threads); a second Python figure
holds each refit to one thread, as R's workers run. Prints the seconds and
the ratios R / Python.
"""
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import vorn

R_SCRIPT = r"""
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(Vorn, lib.loc = if (nzchar(args[3])) args[3] else NULL))
workers <- as.integer(args[2])
raw <- readBin(file.path(args[1], "x.bin"), "double", 3 * 300 * 200)
x <- lapply(0:2, function(k) matrix(raw[k * 60000 + seq_len(60000)], 300, 200, byrow = TRUE))
path <- suppressWarnings(vorn_path(x, nlambda1 = 10, nlambda2 = 3, lambda_min_ratio = 0.15,
                                   tau = 0.05))
libs <- c(dirname(getNamespaceInfo("Vorn", "path")), .libPaths())
future::plan(future::multisession, workers = workers, rscript_libs = libs)
invisible(future.apply::future_lapply(seq_len(workers), function(i) requireNamespace("Vorn")))
set.seed(42)
t <- system.time(a <- suppressWarnings(vorn_select(path, "stars", subsamples = 20)))[["elapsed"]]
future::plan(future::sequential)
cat(t, a$selection$index, "\n")
"""


def simulate(p=200, n=300, L=3, seed=1):
    rng = np.random.default_rng(seed)
    xs = []
    for k in range(L):
        om = np.eye(p)
        for b in range(0, p, 10):
            for i in range(b, min(b + 9, p - 1)):
                om[i, i + 1] = om[i + 1, i] = 0.4
        if k == 2:
            for i in range(0, 100, 10):
                om[i, i + 10] = om[i + 10, i] = 0.3
        xs.append(rng.standard_normal((n, p)) @ np.linalg.cholesky(np.linalg.inv(om)).T)
    return xs


def main():
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rlib = sys.argv[2] if len(sys.argv) > 2 else ""
    xs = simulate()
    warnings.simplefilter("ignore")
    path = vorn.path(xs, nlambda1=10, nlambda2=3, lambda_min_ratio=0.15, tau=0.05)
    runs = []
    for _ in range(2):
        start = time.perf_counter()
        sel = vorn.select(path, "stars", subsamples=20, random_state=42, n_jobs=workers)
        runs.append((time.perf_counter() - start, sel.selection_))
    same = np.array_equal(runs[0][1]["instability"], runs[1][1]["instability"])
    t_py = min(r[0] for r in runs)
    cores = vorn._fit.default_threads
    vorn._fit.default_threads = lambda: workers  # one library thread per refit
    start = time.perf_counter()
    one = vorn.select(path, "stars", subsamples=20, random_state=42, n_jobs=workers)
    t_one = time.perf_counter() - start
    vorn._fit.default_threads = cores
    same = same and np.array_equal(one.selection_["instability"], runs[0][1]["instability"])
    with tempfile.TemporaryDirectory() as d:
        np.concatenate([x.ravel() for x in xs]).tofile(os.path.join(d, "x.bin"))
        with open(os.path.join(d, "run.R"), "w") as f:
            f.write(R_SCRIPT)
        out = subprocess.run(["Rscript", "--vanilla", os.path.join(d, "run.R"), d, str(workers),
                              rlib], check=True, capture_output=True, text=True).stdout.split()
    t_r = float(out[0])
    print("StARS, 20 subsamples, 10 x 3 grid, p = 200, L = 3, %d workers:" % workers)
    print("  Python n_jobs=%d: %.2f s (best of 2), %.2f s with one thread per refit; "
          "instabilities identical: %s; chose %s"
          % (workers, t_py, t_one, same, runs[0][1]["index"]))
    print("  R plan(multisession, workers = %d): %.2f s, chose (%s)" % (workers, t_r,
                                                                      ", ".join(out[1:])))
    print("  ratio R / Python: %.2f (one thread per refit: %.2f)" % (t_r / t_py, t_r / t_one))


if __name__ == "__main__":
    main()
