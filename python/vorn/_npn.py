"""The nonparanormal: each group's variables carried to normal scores
through their empirical distribution functions, or the skeptic, a
rank-based estimate of the latent correlation matrix of data whose
variables are monotone transforms of a multivariate normal vector, as the
R package defines them (vorn_npn)."""
import math

import numpy as np

from . import _checks as ck
from . import _core
from ._estimator import check_threads

METHODS = ("shrinkage", "truncation", "skeptic")

# The normal quantile as R computes it (Wichura's AS 241), coefficient for
# coefficient and in the same order, so that the scores agree with R's.
_CENTRAL = ((2509.0809287301226727, 33430.575583588128105, 67265.770927008700853,
             45921.953931549871457, 13731.693765509461125, 1971.5909503065514427,
             133.14166789178437745, 3.387132872796366608),
            (5226.495278852545925, 28729.085735721942674, 39307.89580009271061,
             21213.794301586595867, 5394.1960214247511077, 687.1870074920579083,
             42.313330701600911252, 1.0))
_NEAR = ((7.7454501427834140764e-4, .0227238449892691845833, .24178072517745061177,
          1.27045825245236838258, 3.64784832476320460504, 5.7694972214606914055,
          4.6303378461565452959, 1.42343711074968357734),
         (1.05075007164441684324e-9, 5.475938084995344946e-4, .0151986665636164571966,
          .14810397642748007459, .68976733498510000455, 1.6763848301838038494,
          2.05319162663775882187, 1.0))
_TAIL = ((2.01033439929228813265e-7, 2.71155556874348757815e-5, .0012426609473880784386,
          .026532189526576123093, .29656057182850489123, 1.7848265399172913358,
          5.4637849111641143699, 6.6579046435011037772),
         (2.04426310338993978564e-15, 1.4215117583164458887e-7, 1.8463183175100546818e-5,
          7.868691311456132591e-4, .0148753612908506148525, .13692988092273580531,
          .59983220655588793769, 1.0))


def _horner(r, coef):
    """(((c0 r + c1) r + c2) ...) and (((d0 r + d1) r + d2) ...)."""
    num, den = coef
    a = r * num[0] + num[1]
    b = r * den[0] + den[1]
    for c, d in zip(num[2:], den[2:]):
        a = a * r + c
        b = b * r + d
    return a, b


def qnorm(p):
    """Standard normal quantiles of probabilities strictly inside (0, 1)."""
    p = np.asarray(p, dtype=np.float64)
    q = p - 0.5
    out = np.empty_like(p)
    central = np.abs(q) <= 0.425
    qc = q[central]
    a, b = _horner(.180625 - qc * qc, _CENTRAL)
    out[central] = qc * a / b
    outer = ~central
    r = np.sqrt(-np.log(np.where(q[outer] > 0, 1 - p[outer], p[outer])))
    near = r <= 5.0
    val = np.where(near, np.divide(*_horner(r - 1.6, _NEAR)),
                   np.divide(*_horner(r - 5.0, _TAIL)))
    out[outer] = np.where(q[outer] < 0, -val, val)
    return out


def ranks(m):
    """Ranks of each column, 1..n, ties given their average (R's rank)."""
    n, p = m.shape
    out = np.empty((n, p))
    for j in range(p):
        order = np.argsort(m[:, j], kind="stable")
        v = m[order, j]
        starts = np.flatnonzero(np.r_[True, v[1:] != v[:-1]])
        ends = np.r_[starts[1:], n]
        avg = (starts + 1 + ends) / 2.0  # mean of the positions starts+1 .. ends
        out[order, j] = np.repeat(avg, ends - starts)
    return out


def normal_scores(m, method, thresh):
    """qnorm of the ranks over n + 1 (shrinkage), or over n held in
    [delta, 1 - delta] (truncation); each column then divided by its
    standard deviation."""
    n = m.shape[0]
    r = ranks(m)
    if method == "shrinkage":
        z = qnorm(r / (n + 1))
    else:
        delta = 1 / (4 * n ** 0.25 * math.sqrt(math.pi * math.log(n))) if thresh is None \
            else thresh
        z = qnorm(np.minimum(np.maximum(r / n, delta), 1 - delta))
    return z / np.std(z, axis=0, ddof=1)


def skeptic(x, rank="kendall", threads=None):
    """The skeptic of one data matrix (rows observations).

    rank="kendall": sin(pi/2 tau) with Kendall's tau-b, as R's
    cor(method="kendall") computes it (the library counts it in O(n log n)
    per pair of variables, bit for bit the same); rank="spearman":
    2 sin(pi/6 rho) with Spearman's rho. Exactly symmetric, unit diagonal;
    when that matrix is not positive semi-definite, the nearest one that is
    (in the Frobenius norm: its negative eigenvalues set to zero), so that
    it can be passed as a covariance to the fits. The pairs of variables are shared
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
    return ck.nearest_psd(_core.rank_correlation(np.asfortranarray(a), rank, True, threads))


def check_method(method):
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError('method must be one of "shrinkage", "truncation", "skeptic" (got %s)'
                         % ck.describe(method))
    return method


def check_thresh(thresh, method):
    if thresh is None:
        return None
    if method != "truncation":
        raise ValueError('thresh applies to method="truncation" only')
    x = ck.check_number(thresh, "thresh")
    if not 0 < x < 0.5:
        raise ValueError("thresh must be one number in (0, 0.5) (got %r)" % x)
    return x


def npn(X, method="shrinkage", thresh=None, rank="kendall", threads=None):
    """The nonparanormal transform of one data matrix (rows observations) or
    of each group in a list or dict of them, as the R package's vorn_npn:
    "shrinkage" (the default) gives qnorm(rank / (n + 1)) per variable,
    "truncation" qnorm of rank / n held in [delta, 1 - delta] (delta =
    thresh, by default 1 / (4 n^(1/4) sqrt(pi log n))), each scaled to unit
    standard deviation; "skeptic" returns each group's rank-based
    correlation instead (vorn.skeptic with rank and threads), for a fit with
    covariance="precomputed". Returns arrays in the shape given (a list,
    dict or one array)."""
    method = check_method(method)
    thresh = check_thresh(thresh, method)
    if method != "skeptic" and rank != "kendall":
        raise ValueError('rank applies to method="skeptic" only')
    single = not isinstance(X, (list, tuple, dict))
    if isinstance(X, dict):
        keys, groups = list(X.keys()), list(X.values())
    else:
        keys, groups = None, [X] if single else list(X)
    if not groups:
        raise ValueError("X must be a data matrix or a non-empty list of data matrices")
    out = []
    for k, m in enumerate(groups):
        name = "X" if single else "X[%r]" % (keys[k] if keys is not None else k)
        a = ck._as_numeric_matrix(m, name, "data matrix")
        if a.shape[0] < 2:
            raise ValueError("%s has fewer than two observations (rows)" % name)
        constant = np.flatnonzero(np.all(a == a[0], axis=0))
        if constant.size:
            raise ValueError("variable %d is constant in %s; it has no normal scores"
                             % (constant[0], name))
        out.append(skeptic(a, rank, threads) if method == "skeptic"
                   else normal_scores(a, method, thresh))
    if single:
        return out[0]
    return dict(zip(keys, out)) if keys is not None else out
