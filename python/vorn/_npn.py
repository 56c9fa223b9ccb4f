"""The nonparanormal skeptic: a rank-based estimate of the latent
correlation matrix of data whose variables are monotone transforms of a
multivariate normal vector, as the R package's vorn_npn(x, "skeptic")."""
import numpy as np

from . import _checks as ck
from . import _core
from ._estimator import check_threads


def skeptic(x, rank="kendall", threads=None):
    """The skeptic of one data matrix (rows observations).

    rank="kendall": sin(pi/2 tau) with Kendall's tau-b, as R's
    cor(method="kendall") computes it (the library counts it in O(n log n)
    per pair of variables, bit for bit the same); rank="spearman":
    2 sin(pi/6 rho) with Spearman's rho. Exactly symmetric, unit diagonal;
    pass it as a covariance to the fits. The pairs of variables are shared
    out over `threads` threads (None: every core); the result is the same
    for any count.
    """
    if rank not in ("kendall", "spearman"):
        raise ValueError("rank must be 'kendall' or 'spearman' (got %s)" % ck.describe(rank))
    threads = check_threads(threads)
    try:
        a = np.asarray(x, dtype=float)
    except (TypeError, ValueError):
        raise TypeError("x must be a numeric data matrix (got %s)" % ck.describe(x)) from None
    if a.ndim != 2 or a.shape[1] < 1:
        raise ValueError("x must be a two-dimensional data matrix (got %s)" % ck.describe(a))
    if a.shape[0] < 2:
        raise ValueError("x has fewer than two observations (rows)")
    if not np.all(np.isfinite(a)):
        raise ValueError("x contains NaN or infinite values")
    constant = np.flatnonzero(np.all(a == a[0], axis=0))
    if constant.size:
        raise ValueError("variable %d is constant in x; it has no ranks" % (constant[0] + 1))
    return _core.rank_correlation(np.asfortranarray(a), rank, True, threads)
