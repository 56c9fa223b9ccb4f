"""Native fits, paths and screenings on checked arrays, through the
library's host interface (the extension module vorn._core)."""
import contextlib
import os
import threading
import warnings

import numpy as np

from . import _core

# The library's codes and default limits, named once there.
CONVENTIONS = _core.conventions()


class ConvergenceWarning(UserWarning):
    """A fit stopped at an iteration limit before its stopping test was met,
    or some of its column solves stopped at an inner limit."""


def default_threads():
    """Every core this process may run on (its affinity mask): the most
    threads a call may take; the library itself uses fewer on a loaded
    machine."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def inner_limit_text(report):
    """The column solves an inner limit stopped, as a phrase (None when
    none): their optimality, and so the fit's, may fall short of tol."""
    m, d = report.get("multiplier_limits", 0), report.get("descent_limits", 0)
    if m + d == 0:
        return None
    parts = []
    if m > 0:
        parts.append("%d at the pass limit of the method of multipliers" % m)
    if d > 0:
        parts.append("%d at the pass limit of its coordinate descent" % d)
    return ("column solves stopped before meeting their tolerance (%s): its optimality "
            "may fall short of tol" % ", ".join(parts))


def limit_message(report, lambda1, lambda2, pass_arg, max_pass=None):
    """The warning of a fit stopped by a limit, or with column solves that an
    inner limit stopped (None when neither)."""
    inner = inner_limit_text(report)
    at = "the fit at lambda1 = %.4g, lambda2 = %.4g" % (lambda1, lambda2)
    hits = []
    if report["sweep_limit_all_ones"]:
        hits.append("sweeps of the all-ones fit")
    if report["sweep_limit_passes"]:
        hits.append("sweeps of a truncation pass")
    if report["pass_limit"]:
        hits.append("truncation passes")
    if not hits:
        return None if inner is None else "%s had %s" % (at, inner)
    tries = []
    if report["sweep_limit_all_ones"] or report["sweep_limit_passes"]:
        tries.append("a larger tol")
    if report["pass_limit"]:
        tries.append(pass_arg)
    tries.append("a larger lambda1")
    if max_pass is None:
        max_pass = CONVENTIONS["max_pass"]
    msg = ("%s stopped at its limit of %s (%d sweeps, %d passes) before converging; try %s"
           % (at, ", ".join(hits), CONVENTIONS["max_sweeps"], max_pass, " or ".join(tries)))
    return msg if inner is None else "%s; it also had %s" % (msg, inner)


def warn_unpenalised(n, p, names, lambda1):
    """The unpenalised estimate does not exist when a group has fewer
    observations than variables."""
    if n is None or lambda1 != 0:
        return
    small = np.flatnonzero(n < p)
    if small.size:
        k = small[0]
        warnings.warn("lambda1 = 0 with fewer observations than variables (%d) in group %s "
                      "(n = %d): the unpenalised estimate does not exist; use lambda1 > 0"
                      % (p, names[k], n[k]), UserWarning, stacklevel=3)


class _OneBlasThread:
    """numpy's BLAS on one thread inside the block. Selection scores every
    grid point with numpy's Cholesky factors, many calls that a
    multithreaded BLAS spends starting and stopping its threads on (worse
    on a busy machine), and whose bits depend on its thread count. Blocks
    on several threads share one limit: the first to enter sets it, the
    last to leave restores the count. The limit is threadpoolctl's (every
    BLAS numpy may have loaded) when it is installed, else the library's
    own control of the BLAS it is linked to."""

    def __init__(self):
        self._lock = threading.Lock()
        self._active = 0
        self._restore = None

    def __enter__(self):
        with self._lock:
            if self._active == 0:
                self._restore = _limit_blas()
            self._active += 1
        return self

    def __exit__(self, *exc):
        with self._lock:
            self._active -= 1
            if self._active == 0 and self._restore is not None:
                restore, self._restore = self._restore, None
                restore()
        return False


def _limit_blas():
    """Sets one BLAS thread; returns how to restore the count (or None)."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        previous = _core.blas_threads(1)
        return (lambda: _core.blas_threads(previous)) if previous > 1 else None
    return threadpool_limits(limits=1, user_api="blas").restore_original_limits


one_blas_thread = _OneBlasThread()


_local = threading.local()


@contextlib.contextmanager
def interrupted_by(check):
    """Native calls made on this thread inside the block stop (raising
    KeyboardInterrupt) once check() returns true: how a refit on a worker
    thread is stopped, since signals reach the main thread only."""
    before = getattr(_local, "interrupt", None)
    _local.interrupt = check
    try:
        yield
    finally:
        _local.interrupt = before


def native_fit(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, tol, split,
               threads, exact_zeros=False, edge_tol=0.0, solver="general"):
    """One native fit, split by the screening when split is true:
    ((omega, sigma, omega_l1, sigma_l1), components or None, report). With
    exact_zeros, the column solves follow tol and the matrices hold exact
    zeros where they have no edge (edge_tol), sigma their inverses.
    solver "auto" fits independent groups by the covariance lasso (only with
    exact_zeros: without, the result is the exported routine's)."""
    out = _core.fit(np.ascontiguousarray(covs), np.ascontiguousarray(omega0),
                    np.ascontiguousarray(sigma0), lambda1, lambda2, tau, pairs, weights, tol,
                    split, threads, interrupt=getattr(_local, "interrupt", None),
                    exact_zeros=bool(exact_zeros), edge_tol=float(edge_tol),
                    covariance_lasso=bool(exact_zeros) and solver == "auto")
    comp = out[4]
    if comp is not None:
        comp = comp.astype(np.int64) - 1
    msg = limit_message(out[5], lambda1, lambda2, "a larger tau")
    if msg is not None:
        warnings.warn(msg, ConvergenceWarning, stacklevel=3)
    return out[:4], comp, out[5]


def native_fit_data(xs, factors, lambda1, lambda2, tau, pairs, weights, tol, threads,
                    exact_zeros, edge_tol, solver):
    """The split fit from the groups' data matrices (column-major, not
    centred), never forming a p x p matrix: ((omega, sigma, omega_l1,
    sigma_l1) as lists of L scipy CSC matrices, as sparse fits store them),
    components (0-based; None for one), report. factors: None, or per group the p factors
    1 / sd of a standardised fit."""
    import scipy.sparse as sp

    out = _core.fit_data(xs, lambda1, lambda2, tau, pairs, weights, tol, threads,
                         exact_zeros=bool(exact_zeros), edge_tol=float(edge_tol),
                         scale=None if factors is None else list(factors),
                         interrupt=getattr(_local, "interrupt", None),
                         covariance_lasso=bool(exact_zeros) and solver == "auto")
    p = xs[0].shape[1]
    parts = tuple([sp.csc_matrix(csc, shape=(p, p)) for csc in out[name]]
                  for name in ("omega", "sigma", "omega_l1", "sigma_l1"))
    report = out["report"]
    msg = limit_message(report, lambda1, lambda2, "a larger tau")
    if msg is not None:
        warnings.warn(msg, ConvergenceWarning, stacklevel=3)
    comp = out["components"]
    # As the dense route: components only when the split found several.
    comp = comp.astype(np.int64) - 1 if comp.size and comp.max() > 1 else None
    return parts, comp, report


def native_path(covs, omega0, sigma0, lambda1, lambda2, taus, pairs, weights, tol, max_pass,
                split, threads, max_edges, edge_tol, progress=None, solver="general",
                exact_zeros=False, whole_first_row=True):
    """Fits over the grid lambda1 x lambda2 at every tau level in one call,
    each grid point warm-started from the previous point's all-ones fit (a
    row's first from the first of the row before):
    ((omega, sigma) T x N1 x N2 x L x p x p, (omega_l1, sigma_l1)
    N1 x N2 x L x p x p), the reports (one list per level, grid order,
    lambda1 outer) and the number of points of the first level fitted
    (fewer than N1 N2 when max_edges stopped it: after the first row holding
    a point above it, or at that point in a later row or, with
    whole_first_row false, in the first). With exact_zeros, the
    column solves follow tol and every returned matrix and every warm start
    holds exact zeros by the edge rule (edge_tol)."""
    out = _core.path(np.ascontiguousarray(covs), np.ascontiguousarray(omega0),
                     np.ascontiguousarray(sigma0), np.ascontiguousarray(lambda1),
                     np.ascontiguousarray(lambda2), np.ascontiguousarray(taus, dtype=np.float64),
                     pairs, weights, tol, max_pass, split, max_edges, edge_tol, threads,
                     progress=progress, interrupt=getattr(_local, "interrupt", None),
                     covariance_lasso=solver == "auto", exact_zeros=bool(exact_zeros),
                     whole_first_row=bool(whole_first_row))
    return out[:4], out[4], out[5]


# The library's progress event of a finished grid point.
GRID_POINT_EVENT = CONVENTIONS["progress_kinds"]["grid_point"]


class Progress:
    """A caller's progress argument as a context manager: None (nothing),
    True (a tqdm bar when tqdm is installed, else nothing) or a callable
    progress(done, total, what). step() reports one more unit of work done;
    native() is the library's progress hook for a path (its grid points)."""

    def __init__(self, progress, total, what):
        self.total, self.what, self.done = total, what, 0
        self.bar = None
        self.call = None
        if progress is None or progress is False:
            return
        if progress is True:
            try:
                from tqdm.auto import tqdm
            except ImportError:
                return
            self.bar = tqdm(total=total, unit=what)
        elif callable(progress):
            self.call = progress
        else:
            raise TypeError("progress must be None, True or a callable progress(done, total, "
                            "what) (got an object of type %s)" % type(progress).__name__)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()
        return False

    def active(self):
        return self.bar is not None or self.call is not None

    def step(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.call is not None:
            self.call(self.done, self.total, self.what)

    def native(self):
        if not self.active():
            return None

        def hook(kind, index, total, change):
            if kind == GRID_POINT_EVENT:
                self.step()
        return hook


def components(adj):
    """Connected components of a symmetric boolean pattern, labelled 0, 1, ...
    in the order of their first variable (the library's rule)."""
    return np.asarray(_core.components(np.ascontiguousarray(adj)), dtype=np.int64)


def screen_marks(covs, lambda1, lambda2, weights, rule):
    """Symmetric p x p pattern of the entries a screening rule marks at the
    fit's levels (the library turns them into the rules' own scale)."""
    marks = _core.screen(np.ascontiguousarray(covs), lambda1, lambda2, weights, rule)
    lower = np.tril(marks != 0)
    return lower | lower.T
