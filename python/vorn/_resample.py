"""Selection by refitting a path on parts of its data: cross-validation
(held-out log-likelihood over folds of every group) and StARS (edge
stability over subsamples), with the R package's definitions. The random
draws are numpy's, not R's: made up front from random_state in one order,
so that a seed gives the same folds and subsamples, and the same result,
for any n_jobs and any joblib backend. The refits run through joblib: on
n_jobs threads by default (the native calls release the GIL), or on the
backend of an enclosing joblib.parallel_backend block (a dask cluster, for
one); progress and interrupts are handled on the calling thread."""
import itertools
import math
import queue
import threading

import numpy as np

from . import _checks as ck
from . import _core, _fit, _sparse


def check_jobs(n_jobs):
    """n_jobs as scikit-learn reads it: None the enclosing joblib backend's
    (one outside a parallel_backend block), 1 one at a time, -1 every core,
    -k every core but k - 1."""
    if n_jobs is None:
        return None
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer)) \
            or n_jobs == 0:
        raise ValueError("n_jobs must be None or a nonzero whole number (got %s)"
                         % ck.describe(n_jobs))
    if n_jobs < 0:
        return max(1, _fit.default_threads() + 1 + int(n_jobs))
    return int(n_jobs)


# The stop event and the queue of finished tasks of each run_refits call in
# this process, by token. A task that joblib runs in another process (a
# process-based backend) finds no entry and runs without either.
_runs = {}
_tokens = itertools.count()


def _refit_task(task, threads, token, i):
    """One task, run where joblib sends it: stopped through the library's
    interrupt hook once the caller stops the call, a failure stops the
    others."""
    run = _runs.get(token)
    if run is None:
        return task(threads)
    stop, done = run
    try:
        with _fit.interrupted_by(stop.is_set):
            out = task(threads)
    except BaseException:
        stop.set()
        raise
    done.put(i)
    return out


def run_refits(tasks, n_jobs, progress):
    """The results of the callables in tasks, in their order; each called as
    task(threads). With more than one job they run through joblib.Parallel
    on the enclosing backend (threads outside a parallel_backend block),
    driven from a helper thread so that the calling thread keeps the
    progress and Ctrl-C: on an interrupt (which arrives on the calling
    thread only) or a failed refit, the refits in flight in this process are
    stopped through the library's interrupt hook, and none outlives the
    call."""
    import joblib  # imported here: only the resampling needs it
    backend, context_jobs = joblib.parallel.get_active_backend(prefer="threads")
    if n_jobs is None:
        n_jobs = context_jobs
    jobs = min(backend.effective_n_jobs(n_jobs), len(tasks))
    if jobs <= 1:
        out = []
        for task in tasks:
            out.append(task(None))
            progress.step()
        return out
    threads = max(1, _fit.default_threads() // jobs)
    stop, done = threading.Event(), queue.Queue()
    token = "%d-%d" % (id(stop), next(_tokens))
    _runs[token] = (stop, done)
    before = set(threading.enumerate())
    result = {}

    def drive():
        try:
            result["out"] = joblib.Parallel(n_jobs=jobs, backend=backend)(
                joblib.delayed(_refit_task)(task, threads, token, i)
                for i, task in enumerate(tasks))
        except BaseException as e:  # re-raised on the calling thread
            stop.set()
            result["error"] = e

    helper = threading.Thread(target=drive, name="vorn-refits-" + token)
    steps = 0
    try:
        helper.start()
        while helper.is_alive():
            try:
                done.get(timeout=0.05)
            except queue.Empty:
                continue
            progress.step()
            steps += 1
        if "error" in result:
            raise result["error"]
        # Tasks run in another process report when the map returns.
        for _ in range(steps, len(tasks)):
            progress.step()
        return result["out"]
    except BaseException:
        stop.set()
        raise
    finally:
        _wind_down(helper, before, stop, backend)
        del _runs[token]


def _wind_down(helper, before, stop, backend):
    """Waits for the helper thread and, on joblib's threading backend, for
    the threads of the thread pool it started (those started during the
    call, not there before): none outlives the call, even one that took a
    task as the pool was stopped. A Ctrl-C while waiting stops the refits
    (they end within a poll) and is raised once they have. A backend that
    keeps its workers (a dask worker's threads) is left running; only its
    refits end."""
    import joblib
    from multiprocessing.dummy import DummyProcess  # the thread pool's threads
    own_pool = isinstance(backend, joblib.parallel.ThreadingBackend)
    interrupted = False
    while True:
        try:
            if helper.ident is not None:
                helper.join()
            if own_pool:
                for t in threading.enumerate():
                    if isinstance(t, DummyProcess) and t not in before:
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
            means = np.array([t.mean(axis=0) for t in train])
            scales = _scales(train) if path._prep.standardize else None
            if len(at) and _sparse.is_sparse(refit.precision_[at[0]][0]):
                covs = [HeldOutMoments(test[k], means[k], None if scales is None else scales[k])
                        for k in range(L)]
            else:
                covs = heldout_covariances(test, means, scales, range(L))
            m = np.array([t.shape[0] for t in test])
            return np.array([gaussian_loglik(refit.precision_[g], covs, m, refit.edge_tol)
                             for g in at])
        return task

    with _fit.Progress(progress, folds, "fold") as bar:
        heldout = run_refits([fold(f) for f in range(folds)], n_jobs, bar)
    return np.sum(heldout, axis=0), folds


class HeldOutMoments(_sparse.DataMoments):
    """A held-out group's covariance about the training means (divisor its
    rows; with training standard deviations, on the correlation scale the
    fit saw) as sparse fits are scored on it: no p x p matrix, its entries
    s[rows, cols] formed by the library from the centred held-out data when
    asked for, as R's held-out moments are."""

    def __init__(self, x, means, scales):
        c = x - means
        if scales is not None:
            c = c / scales
        self._c = np.asfortranarray(c)
        p = c.shape[1]
        self.shape = (p, p)

    def _entries(self, i, j):
        return _core.data_entries(self._c, i, j)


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


def _edge_indicator(m, edge_tol, upper):
    """1 for each pair (i < j, in the order of upper) that is an edge of the
    dense precision matrix m, else 0."""
    from ._estimator import edge_pattern
    return edge_pattern(m, edge_tol)[upper]


def _edge_positions(m, edge_tol):
    """The positions (in the order of np.triu_indices(p, 1)) of the edges of
    a sparse precision matrix m."""
    e = _sparse.edges(m, edge_tol).astype(np.int64)
    return np.sort(_sparse.pair_indices(e, m.shape[0]))


def _sparse_counts(parts):
    """The pairs that are an edge in at least one subsample (increasing
    positions) and in how many, from each subsample's edge positions."""
    return np.unique(np.concatenate(parts), return_counts=True) if parts else \
        (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))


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
    npair = p * (p - 1) // 2
    # A sparse path keeps the edge counts over their union only: no p x p
    # array per group and grid point.
    sparse = len(at) > 0 and _sparse.is_sparse(path.precision_[at[0]][0])
    upper = None if sparse else np.triu_indices(p, 1)

    def subsample(s):
        def task(threads):
            refit = path._refit([data[k][rows[s][k]] for k in range(L)], threads)
            if sparse:
                return [[_edge_positions(refit.precision_[g][k], refit.edge_tol)
                         for k in range(L)] for g in at]
            return np.array([[_edge_indicator(refit.precision_[g][k], refit.edge_tol, upper)
                              for k in range(L)] for g in at], dtype=np.int64)
        return task

    with _fit.Progress(progress, subsamples, "subsample") as bar:
        done = run_refits([subsample(s) for s in range(subsamples)], n_jobs, bar)
    if sparse:
        counts = [[_sparse_counts([d[g][k] for d in done]) for k in range(L)]
                  for g in range(len(at))]
        # Pairs that are never an edge add 0 to the sums of the means.
        per_group = np.array([[np.sum(2 * (c / subsamples) * (1 - c / subsamples)) / npair
                               if npair else 0.0 for _, c in row] for row in counts])
    else:
        counts = sum(done)
        theta = counts / subsamples  # grid point x group x pair
        per_group = (np.mean(2 * theta * (1 - theta), axis=2) if theta.shape[2]
                     else np.zeros(theta.shape[:2]))
    instability = per_group.mean(axis=1)
    monotone = np.empty_like(instability)
    monotone[order] = np.maximum.accumulate(instability[order])
    stable = np.flatnonzero(monotone[order] <= beta)
    best = int(order[stable[-1]] if stable.size else order[0])
    if sparse:
        frequency = [_symmetric_frequency(*counts[best][k], subsamples, p) for k in range(L)]
    else:
        frequency = np.zeros((L, p, p))
        for k in range(L):
            frequency[k][upper] = theta[best, k]
            frequency[k] += frequency[k].T
    return monotone, best, subsamples, beta, size, instability, frequency


def _symmetric_frequency(positions, counts, subsamples, p):
    """A group's edge frequencies at the pairs of positions (np.triu_indices
    order) as a symmetric CSC matrix."""
    sp = _sparse._scipy_sparse()
    # Row i's pairs start at i p - i (i + 1) / 2; its column is i + 1 on.
    starts = np.arange(p, dtype=np.int64) * p - np.arange(p, dtype=np.int64) * \
        np.arange(1, p + 1, dtype=np.int64) // 2
    i = np.searchsorted(starts, positions, side="right") - 1
    j = positions - starts[i] + i + 1
    theta = counts / subsamples
    return sp.csc_matrix((np.concatenate([theta, theta]),
                          (np.concatenate([i, j]), np.concatenate([j, i]))), shape=(p, p))
