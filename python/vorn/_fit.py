"""Native fits, paths and screenings on checked arrays, through the
library's host interface (the extension module vorn._core)."""
import os
import warnings

import numpy as np

from . import _core


class ConvergenceWarning(UserWarning):
    """A fit stopped at an iteration limit before its stopping test was met."""


def default_threads():
    """Every core this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def limit_message(report):
    """What stopped a fit at a limit, or None."""
    what = []
    if report["sweep_limit_all_ones"] or report["sweep_limit_passes"]:
        what.append("its column sweeps reached their limit of 100 before the relative "
                    "change fell below tol (try a larger tol or a larger lambda1)")
    if report["pass_limit"]:
        what.append("its truncation passes reached their limit without settling (try "
                    "another tau or a larger max_pass)")
    return " and ".join(what) if what else None


def warn_limits(reports, levels):
    """One warning naming the levels of every grid point stopped by a limit."""
    hits = [(lv, limit_message(r)) for r, lv in zip(reports, levels)]
    hits = [(lv, m) for lv, m in hits if m is not None]
    if not hits:
        return
    (l1, l2), message = hits[0]
    more = "" if len(hits) == 1 else " (and %d more grid points)" % (len(hits) - 1)
    warnings.warn("the fit at lambda1=%.4g, lambda2=%.4g%s stopped at a limit: %s"
                  % (l1, l2, more, message), ConvergenceWarning, stacklevel=3)


def native_fit(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, tol, split,
               threads):
    """One native fit, split by the screening when split is true:
    ((omega, sigma, omega_l1, sigma_l1), components or None, report)."""
    out = _core.fit(np.ascontiguousarray(covs), np.ascontiguousarray(omega0),
                    np.ascontiguousarray(sigma0), lambda1, lambda2, tau, pairs, weights, tol,
                    split, threads)
    comp = out[4]
    if comp is not None:
        comp = comp.astype(np.int64) - 1
    warn_limits([out[5]], [(lambda1, lambda2)])
    return out[:4], comp, out[5]


def native_path(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, tol, max_pass,
                split, threads):
    """Fits over the grid lambda1 x lambda2, each grid point warm-started from
    the previous point's all-ones fit: four arrays N1 x N2 x L x p x p and
    the reports of the grid points in order."""
    out = _core.path(np.ascontiguousarray(covs), np.ascontiguousarray(omega0),
                     np.ascontiguousarray(sigma0), lambda1, lambda2, tau, pairs, weights, tol,
                     max_pass, split, 0.0, 0.0, threads)
    reports = out[4]
    warn_limits(reports, [(a, b) for a in lambda1 for b in lambda2])
    return out[:4], reports


def components(adj):
    """Connected components of a symmetric boolean pattern, labelled 0, 1, ...
    in the order of their first variable."""
    p = adj.shape[0]
    comp = np.full(p, -1, dtype=np.int64)
    current = -1
    for v in range(p):
        if comp[v] >= 0:
            continue
        current += 1
        comp[v] = current
        queue = [v]
        while queue:
            u = queue.pop(0)
            nb = np.flatnonzero(adj[u] & (comp < 0))
            comp[nb] = current
            queue.extend(nb.tolist())
    return comp


def screen_marks(covs, lambda1, lambda2, weights, rule):
    """Symmetric p x p pattern of the entries a screening rule marks at the
    fit's levels (the rules take their levels on twice the fit's scale)."""
    marks = _core.screen(np.ascontiguousarray(covs), lambda1 / 2, lambda2 / 2, weights, rule)
    lower = np.tril(marks != 0)
    return lower | lower.T
