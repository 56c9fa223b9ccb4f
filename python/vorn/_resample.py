"""Selection by refitting a path on parts of its data: cross-validation
(held-out log-likelihood over folds of every group) and StARS (edge
stability over subsamples), with the R package's definitions. The random
draws are numpy's, not R's: made up front from random_state in one order,
so that a seed gives the same folds and subsamples, and the same result,
for any n_jobs. The refits run on n_jobs threads (the native calls release
the GIL); progress and interrupts are handled on the calling thread."""
import concurrent.futures as cf
import math
import threading

import numpy as np

from . import _checks as ck
from . import _fit


def check_jobs(n_jobs):
    """n_jobs as scikit-learn reads it: None or 1 one at a time, -1 every
    core, -k every core but k - 1."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer)) \
            or n_jobs == 0:
        raise ValueError("n_jobs must be None or a nonzero whole number (got %s)"
                         % ck.describe(n_jobs))
    if n_jobs < 0:
        return max(1, _fit.default_threads() + 1 + int(n_jobs))
    return int(n_jobs)


def run_refits(tasks, n_jobs, progress):
    """The results of the callables in tasks, in their order; each called as
    task(threads). Worker threads are stopped through the library's
    interrupt hook when the caller is interrupted (Ctrl-C arrives on the
    calling thread only) or a refit fails."""
    jobs = min(n_jobs, len(tasks))
    if jobs <= 1:
        out = []
        for task in tasks:
            out.append(task(None))
            progress.step()
        return out
    threads = max(1, _fit.default_threads() // jobs)
    stop = threading.Event()

    def run(task):
        with _fit.interrupted_by(stop.is_set):
            return task(threads)

    name = "vorn-refit-%x" % id(stop)
    pool = cf.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix=name)
    try:
        futures = [pool.submit(run, task) for task in tasks]
        pending = set(futures)
        while pending:
            done, pending = cf.wait(pending, timeout=0.05, return_when=cf.FIRST_COMPLETED)
            for f in done:
                f.result()  # re-raises a refit's error here
                progress.step()
        return [f.result() for f in futures]
    except BaseException:
        stop.set()
        raise
    finally:
        _wind_down(pool, name, stop)


def _wind_down(pool, name, stop):
    """Waits for the workers to end: none outlives the call. A Ctrl-C while
    waiting stops them (they end within a poll) and is raised once they have.
    The workers are found by name as well: one that a Ctrl-C during submit
    left started but unrecorded by the pool is joined too."""
    interrupted = False
    while True:
        try:
            pool.shutdown(wait=True, cancel_futures=True)
            for t in threading.enumerate():
                if t.name.startswith(name + "_") and t is not threading.current_thread():
                    t.join()
            break
        except KeyboardInterrupt:
            stop.set()
            interrupted = True
    if interrupted:
        raise KeyboardInterrupt


def check_folds(folds, n):
    folds = ck.check_count(folds, "folds", 2)
    if folds > n.min() or np.any(n - np.ceil(n / folds) < 2):
        raise ValueError("folds = %d is too many for the smallest group (%d observations): "
                         "every fold must leave at least two observations per group for "
                         "fitting" % (folds, n.min()))
    return folds


def fold_ids(n, folds, rng):
    """The fold (0 .. folds - 1) of each row of each group: the rows dealt
    into folds as evenly as the group's size allows, in random order."""
    return [rng.permutation(np.arange(nk) % folds) for nk in n]


def cross_validation(path, at, folds, rng, n_jobs, progress):
    """Held-out log-likelihood at every grid point (at: their indices into
    the path's arrays), summed over the folds: each group's rows are dealt
    into folds as evenly as the sizes allow, in random order; for each fold
    the path is refitted on the other rows and its fits scored on the fold
    (JointGraphicalLasso.score's definition)."""
    from ._estimator import gaussian_loglik, heldout_covariances

    data, n = path._data_or_raise("cv", "folds of the observations"), path.n_samples
    folds = check_folds(folds, n)
    ids = fold_ids(n, folds, rng)
    L = len(data)

    def fold(f):
        train = [data[k][ids[k] != f] for k in range(L)]
        test = [data[k][ids[k] == f] for k in range(L)]

        def task(threads):
            refit = path._refit(train, threads)
            covs = heldout_covariances(test, np.array([t.mean(axis=0) for t in train]),
                                       _scales(train) if path._prep.standardize else None,
                                       range(L))
            m = np.array([t.shape[0] for t in test])
            return np.array([gaussian_loglik(refit.precision_[g], covs, m, refit.edge_tol)
                             for g in at])
        return task

    with _fit.Progress(progress, folds, "fold") as bar:
        heldout = run_refits([fold(f) for f in range(folds)], n_jobs, bar)
    return np.sum(heldout, axis=0), folds


def _scales(mats):
    """Standard deviations (divisor n) about each matrix's column means."""
    return np.array([np.sqrt(np.mean((m - m.mean(axis=0)) ** 2, axis=0)) for m in mats])


def stars_size(size, n):
    """Subsample sizes: floor(10 sqrt(n)) when n > 144, floor(0.8 n)
    otherwise, per group; or the caller's, one for all groups or one each."""
    L = len(n)
    if size is None:
        return np.floor(np.where(n > 144, 10 * np.sqrt(n), 0.8 * n)).astype(np.int64)
    a = np.atleast_1d(np.asarray(size)) if not isinstance(size, (bool, np.bool_)) else None
    if a is None or a.dtype.kind not in "iuf" or a.ndim != 1 or a.size not in (1, L) or \
            not np.all(np.isfinite(a)) or np.any(a != np.round(a)):
        raise ValueError("size must be None or whole numbers of observations, one for all "
                         "groups or one per group (%d)" % L)
    a = np.broadcast_to(a.astype(np.int64), (L,)).copy()
    bad = np.flatnonzero((a < 2) | (a > n))
    if bad.size:
        k = bad[0]
        raise ValueError("size must lie between 2 and the group's sample size (group %d has "
                         "%d observations, size %d)" % (k, n[k], a[k]))
    return a


def stability(path, at, order, subsamples, beta, size, rng, n_jobs, progress):
    """StARS: each pair's edge frequency theta over random subsamples (rows
    drawn without replacement in every group) at every grid point gives the
    instability 2 theta (1 - theta), averaged over the pairs and the groups;
    along order (most to least penalised) it is replaced by its running
    maximum, and the last point in that order at most beta is chosen (the
    most penalised one when none is). Returns (values, best, size,
    instability, frequency of each pair at the choice, per group)."""
    data, n = path._data_or_raise("stars", "subsamples of the observations"), path.n_samples
    subsamples = ck.check_count(subsamples, "subsamples", 2)
    beta = ck.check_number(beta, "beta")
    if not 0 <= beta <= 0.5:
        raise ValueError("beta must be one number in [0, 0.5] (got %r)" % beta)
    size = stars_size(size, n)
    rows = [[np.sort(rng.choice(nk, sk, replace=False)) for nk, sk in zip(n, size)]
            for _ in range(subsamples)]
    L, p = len(data), data[0].shape[1]
    upper = np.triu_indices(p, 1)

    def subsample(s):
        def task(threads):
            from ._estimator import edge_pattern
            refit = path._refit([data[k][rows[s][k]] for k in range(L)], threads)
            return np.array([[edge_pattern(refit.precision_[g][k], refit.edge_tol)[upper]
                              for k in range(L)] for g in at], dtype=np.int64)
        return task

    with _fit.Progress(progress, subsamples, "subsample") as bar:
        counts = sum(run_refits([subsample(s) for s in range(subsamples)], n_jobs, bar))
    theta = counts / subsamples  # grid point x group x pair
    per_group = (np.mean(2 * theta * (1 - theta), axis=2) if theta.shape[2]
                 else np.zeros(theta.shape[:2]))
    instability = per_group.mean(axis=1)
    monotone = np.empty_like(instability)
    monotone[order] = np.maximum.accumulate(instability[order])
    stable = np.flatnonzero(monotone[order] <= beta)
    best = int(order[stable[-1]] if stable.size else order[0])
    frequency = np.zeros((L, p, p))
    for k in range(L):
        frequency[k][upper] = theta[best, k]
        frequency[k] += frequency[k].T
    return monotone, best, subsamples, beta, size, instability, frequency
