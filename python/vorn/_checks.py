"""Argument checking, before any native call. Every message names the
argument it is about; the library itself validates nothing.

The definitions follow the R package (R/checks.R) so that both give the same
covariances, weights, pairs and starting matrices; docs/definitions.md states
them once for both.
"""
import math
import numbers
import warnings

import numpy as np

INT_MAX = 2**31 - 1
# isSymmetric's tolerance in R: mean relative difference of at most 100 eps.
SYMMETRY_TOL = 100 * np.finfo(float).eps


def describe(v):
    if v is None:
        return "None"
    if isinstance(v, (str, bytes, numbers.Number, np.generic)):
        return repr(v)
    if isinstance(v, np.ndarray):
        kind = _KINDS.get(v.dtype.kind, str(v.dtype))
        article = "an" if kind[0] in "aeiou" else "a"
        if v.ndim == 2:
            return "%s %s matrix (%d x %d)" % (article, kind, v.shape[0], v.shape[1])
        if v.ndim == 1:
            return "%s %s vector of length %d" % (article, kind, v.shape[0])
        return "%s %s array of shape %s" % (article, kind, v.shape)
    if isinstance(v, (list, tuple)):
        return "a %s of length %d" % (type(v).__name__, len(v))
    return "an object of type %s" % type(v).__name__


# Names of numpy's kinds of dtype in messages ("a string matrix").
_KINDS = {"b": "boolean", "i": "integer", "u": "unsigned integer", "f": "float",
          "c": "complex", "U": "string", "S": "bytes", "O": "object",
          "M": "datetime", "m": "timedelta", "V": "structured"}


def is_real_number(v):
    """One real number (Python or numpy scalar); booleans are not numbers here."""
    if isinstance(v, (bool, np.bool_)):
        return False
    if isinstance(v, np.ndarray):
        return False
    return isinstance(v, numbers.Real)


def check_number(v, name):
    if not is_real_number(v):
        raise TypeError("%s must be one number (got %s)" % (name, describe(v)))
    return float(v)


def check_level(v, name):
    """One finite number >= 0 (a penalty level)."""
    x = check_number(v, name)
    if not math.isfinite(x):
        raise ValueError("%s must be one finite number (got %r)" % (name, x))
    if x < 0:
        raise ValueError("%s must not be negative (got %r)" % (name, x))
    return x


def check_grid(v, name):
    """A non-empty vector of finite numbers >= 0 (a grid of levels)."""
    if is_real_number(v):
        v = [v]
    try:
        a = np.asarray(v)
    except Exception:
        raise TypeError("%s must be a non-empty sequence of levels" % name) from None
    if a.dtype.kind not in "iuf" or a.ndim != 1:
        raise TypeError("%s must be a non-empty one-dimensional sequence of numbers "
                        "(got %s)" % (name, describe(v)))
    if a.size == 0:
        raise ValueError("%s must not be empty" % name)
    a = a.astype(np.float64)
    if not np.all(np.isfinite(a)):
        raise ValueError("%s contains NaN or infinite values" % name)
    if np.any(a < 0):
        raise ValueError("%s contains negative levels" % name)
    if a.size > INT_MAX:
        raise ValueError("%s is too long" % name)
    return np.ascontiguousarray(a)


def check_tau(v):
    x = check_number(v, "tau")
    if math.isnan(x):
        raise ValueError("tau must be one number, not NaN")
    return x


def check_tau_grid(v):
    """A path's truncation thresholds: one number or a non-empty sequence of
    distinct numbers, not NaN (inf and negative values allowed)."""
    if is_real_number(v):
        return np.array([check_tau(v)]), True
    try:
        a = np.asarray(v)
    except Exception:
        a = None
    if a is None or a.dtype.kind not in "iuf" or a.ndim != 1 or a.size == 0:
        raise TypeError("tau must be one number or a non-empty sequence of numbers (got %s)"
                        % describe(v))
    a = a.astype(np.float64)
    if np.any(np.isnan(a)):
        raise ValueError("tau contains NaN")
    if np.unique(a).size != a.size:
        raise ValueError("tau lists the same level twice")
    return a, False


def check_tol(v):
    x = check_number(v, "tol")
    if not math.isfinite(x) or x <= 0:
        raise ValueError("tol must be one finite positive number (got %r)" % x)
    return x


def check_edge_tol(v):
    x = check_number(v, "edge_tol")
    if not math.isfinite(x) or x < 0:
        raise ValueError("edge_tol must be one finite number >= 0 (got %r)" % x)
    return x


def check_nonneg(v, name):
    x = check_number(v, name)
    if not math.isfinite(x) or x < 0:
        raise ValueError("%s must be one finite number >= 0 (got %r)" % (name, x))
    return x


def check_count(v, name, minimum):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (numbers.Integral, numbers.Real)):
        raise TypeError("%s must be one whole number >= %d (got %s)" % (name, minimum, describe(v)))
    x = float(v)
    if not math.isfinite(x) or x != round(x) or x < minimum or x > INT_MAX:
        raise ValueError("%s must be one whole number >= %d (got %r)" % (name, minimum, v))
    return int(x)


def check_solver(v):
    """The solver of independent groups: "auto" (the covariance lasso) or
    "general" (the general column sweep always)."""
    if not isinstance(v, str) or v not in ("auto", "general"):
        raise ValueError('solver must be "auto" or "general" (got %s)' % describe(v))
    return v


def check_flag(v, name):
    if not isinstance(v, (bool, np.bool_)):
        raise TypeError("%s must be True or False (got %s)" % (name, describe(v)))
    return bool(v)


def is_symmetric(m):
    """R's isSymmetric: mean relative difference to the transpose <= 100 eps."""
    t = m.T
    differ = m != t
    if not differ.any():
        return True
    diff = np.abs(m - t)[differ]
    xy = diff.mean()
    xn = np.abs(m)[differ].mean()
    if math.isfinite(xn) and xn > SYMMETRY_TOL:
        xy = xy / xn
    return bool(xy <= SYMMETRY_TOL)


def _column_names(m):
    cols = getattr(m, "columns", None)
    if cols is None:
        return None
    return [str(c) for c in cols]


def _as_numeric_matrix(m, name, what):
    if hasattr(m, "dtypes") and hasattr(m, "columns"):  # a data frame
        kinds = {np.dtype(d).kind if not hasattr(d, "kind") else d.kind
                 for d in getattr(m, "dtypes")}
        if not kinds <= set("iuf"):
            raise TypeError("%s must be a numeric %s (it has non-numeric columns)" % (name, what))
    if isinstance(m, np.ma.MaskedArray):
        # np.asarray would drop the mask and fit the masked values.
        raise TypeError("%s is a masked array; the fits have no notion of missing values: "
                        "drop or fill the masked entries and pass a plain array" % name)
    try:
        a = np.asarray(m)
    except Exception:
        raise TypeError("%s must be a numeric %s (got %s)" % (name, what, describe(m))) from None
    if a.dtype.kind == "c":
        raise ValueError("%s: Complex data not supported; pass a real %s" % (name, what))
    if a.dtype.kind == "O":
        a = a.astype(np.float64)  # numbers stored as objects; anything else raises TypeError
    if a.dtype.kind not in "iuf":
        raise TypeError("%s must be a numeric %s (got %s)" % (name, what, describe(a)))
    if a.ndim != 2:
        raise ValueError("%s must be a two-dimensional %s (got %d dimensions)"
                         % (name, what, a.ndim))
    if a.size and not np.all(np.isfinite(a)):
        raise ValueError("%s contains NaN or infinite values" % name)
    return a.astype(np.float64)  # always a copy: the caller's array is never touched


class Groups:
    """The checked groups: covariance stack (L x p x p; None for groups kept
    as data), sample sizes (None for covariances), column means, variable
    and group names."""

    def __init__(self, covs, n, means, vars_, names, L=None, p=None):
        self.covs = covs
        self.n = n
        self.means = means
        self.vars = vars_
        self.names = names
        self.L, self.p = (covs.shape[0], covs.shape[1]) if covs is not None else (L, p)


def psd_within_rounding(m):
    """Positive semi-definite to within 100 p eps times the largest diagonal
    entry: rounding leaves the zero eigenvalues of a singular sample
    covariance at about p eps times its scale. A Cholesky factorisation of
    the matrix shifted by that allowance decides; the eigenvalues are the
    fallback."""
    p = m.shape[0]
    allowance = 100 * p * np.finfo(float).eps * np.max(np.abs(np.diag(m)))
    try:
        np.linalg.cholesky(m + allowance * np.eye(p))
        return True
    except np.linalg.LinAlgError:
        pass
    return bool(np.min(np.linalg.eigvalsh(m)) >= -allowance)


def warn_if_covariances(mats):
    """Data matrices that are all square, symmetric and positive semi-definite
    are most likely covariance matrices passed without covariance=True."""
    if all(m.shape[0] == m.shape[1] and is_symmetric(m) and psd_within_rounding(m)
           for m in mats):
        warnings.warn("every group of Xs is square, symmetric and positive semi-definite, "
                      "as many observations as variables: they look like covariance "
                      "matrices, and are fitted as data; pass covariance=True if these "
                      "are covariance matrices", UserWarning, stacklevel=4)


def check_psd(m, k):
    """A covariance matrix must be positive semi-definite, to within the
    rounding of a singular sample covariance (psd_within_rounding)."""
    if psd_within_rounding(m):
        return
    smallest = float(np.min(np.linalg.eigvalsh(m)))
    raise ValueError("Xs[%d] is not positive semi-definite (smallest eigenvalue %.4g), so it "
                     "is not a covariance matrix" % (k, smallest))


def correlation(s):
    """The correlation matrix of a covariance matrix with a positive diagonal,
    exactly symmetric with an exact unit diagonal."""
    d = 1 / np.sqrt(np.diag(s))
    r = s * np.outer(d, d)
    r = (r + r.T) / 2
    np.fill_diagonal(r, 1.0)
    return r


class RawGroups:
    """Groups whose matrices are checked for shape, type and names only:
    mats (float64 copies), vars_ (column names or None), names (group names
    or None), L, p, covariance."""


def group_matrices(Xs, covariance, min_p=2):
    """The first half of check_groups: the groups' matrices as float arrays
    of one width, their variable and group names; nothing of p x p size."""
    covariance = check_flag(covariance, "covariance")
    names = None
    if isinstance(Xs, dict):
        names = [str(k) for k in Xs.keys()]
        Xs = list(Xs.values())
    if isinstance(Xs, np.ndarray) and Xs.ndim == 3:
        Xs = list(Xs)
    if not isinstance(Xs, (list, tuple)):
        raise TypeError("Xs must be a list of arrays, one per group (got %s)" % describe(Xs))
    L = len(Xs)
    if L == 0:
        raise ValueError("Xs must hold at least one group")
    what = "covariance matrix" if covariance else "data matrix"
    mats = [_as_numeric_matrix(m, "Xs[%d]" % k, what) for k, m in enumerate(Xs)]
    p = mats[0].shape[1]
    for k, m in enumerate(mats):
        if m.shape[1] != p:
            raise ValueError("all groups in Xs must have the same number of variables "
                             "(Xs[0] has %d, Xs[%d] has %d)" % (p, k, m.shape[1]))
    if p < min_p:
        raise ValueError("Xs has %d feature(s) (shape=%s) while a minimum of %d is required: "
                         "it must have at least %d variables" % (p, mats[0].shape, min_p, min_p))
    vars_ = None
    first = None
    for k, m in enumerate(Xs):
        nm = _column_names(m)
        if nm is None:
            continue
        if vars_ is None:
            vars_, first = nm, k
        elif nm != vars_:
            raise ValueError("the groups in Xs name their variables differently "
                             "(Xs[%d] and Xs[%d])" % (first, k))
    if vars_ is not None and len(set(vars_)) != len(vars_):
        raise ValueError("the variable names in Xs must be distinct")
    raw = RawGroups()
    raw.mats, raw.vars_, raw.names, raw.L, raw.p = mats, vars_, names, L, p
    raw.covariance = covariance
    raw.n = None if covariance else np.array([m.shape[0] for m in mats], dtype=np.int64)
    if not covariance:
        for k in range(L):
            if raw.n[k] < 2:
                raise ValueError("Xs[%d] has fewer than two observations (rows): n_samples = %d"
                                 % (k, raw.n[k]))
    return raw


def check_groups(Xs, covariance, min_p=2, standardize=False):
    """Data matrices (rows observations) or, with covariance=True, covariance
    matrices, one per group. Covariances of data: columns centred, divisor n;
    with standardize=True the correlation matrices."""
    standardize = check_flag(standardize, "standardize")
    return group_covariances(group_matrices(Xs, covariance, min_p), standardize)


def group_covariances(raw, standardize):
    """The second half of check_groups: the covariance stack of checked
    matrices (group_matrices)."""
    from . import _core

    mats, vars_, L, p = raw.mats, raw.vars_, raw.L, raw.p
    check_size(L * p * p, "groups x variables^2")
    covs = np.empty((L, p, p))
    n = raw.n
    means = None
    if raw.covariance:
        for k, m in enumerate(mats):
            if m.shape[0] != p:
                raise ValueError("Xs[%d] must be a square covariance matrix (got %d x %d)"
                                 % (k, m.shape[0], m.shape[1]))
            if not is_symmetric(m):
                raise ValueError("Xs[%d] is not a symmetric covariance matrix" % k)
            bad = np.flatnonzero(np.diag(m) <= 0)
            if bad.size:
                raise ValueError("Xs[%d] has a variance <= 0 on its diagonal (variable %s)"
                                 % (k, _label(vars_, bad[0])))
            covs[k] = (m + m.T) / 2  # exactly symmetric
            check_psd(covs[k], k)
    else:
        warn_if_covariances(mats)
        means = np.empty((L, p))
        for k, m in enumerate(mats):
            s, mu = _core.covariance(np.asfortranarray(m))
            s = (s + s.T) / 2
            check_data_variances(np.diag(s), k, vars_)
            if not np.all(np.isfinite(s)):
                raise ValueError("the covariance of Xs[%d] overflows; rescale the data" % k)
            covs[k] = s
            means[k] = mu
    scales = None
    if standardize:
        scales = np.sqrt(np.diagonal(covs, axis1=1, axis2=2))
        for k in range(L):
            covs[k] = correlation(covs[k])
    vars_, names = _final_names(vars_, raw.names, p, L)
    check_variances(covs, vars_)
    groups = Groups(covs, n, means, vars_, names)
    groups.scales, groups.named = scales, raw.vars_ is not None
    return groups


def group_data(raw, standardize, threads=1):
    """Data matrices (group_matrices) kept as data: their column means and
    variances from the library (the covariance route's, without any p x p
    matrix), checked as group_covariances checks them; groups.data holds the
    matrices and groups.factors, with standardize, the factors 1 / sd that
    turn covariance entries into correlations."""
    from . import _core

    mats, vars_, L, p = raw.mats, raw.vars_, raw.L, raw.p
    warn_if_covariances(mats)
    mats = [np.asfortranarray(m) for m in mats]  # the library's column-major layout
    variances, means = _core.data_variances(mats, threads, means=True)
    for k in range(L):
        check_data_variances(variances[k], k, vars_)
    vars_, names = _final_names(vars_, raw.names, p, L)
    scales = factors = None
    if standardize:
        scales = np.sqrt(np.array(variances))
        factors = [1 / s for s in scales]
    else:
        for k in range(L):
            check_variance_row(variances[k], k, vars_)
    groups = Groups(None, raw.n, np.array(means), vars_, names, L=L, p=p)
    groups.scales, groups.named = scales, raw.vars_ is not None
    groups.data, groups.factors, groups.variances = mats, factors, variances
    return groups


def check_data_variances(d, k, vars_):
    """A data matrix's variances (a covariance's diagonal): none zero, none
    overflowing."""
    bad = np.flatnonzero(~(d > 0))
    if bad.size:
        raise ValueError("variable %s is constant in Xs[%d] (zero variance)"
                         % (_label(vars_, bad[0]), k))
    if not np.all(np.isfinite(d)):
        raise ValueError("the covariance of Xs[%d] overflows; rescale the data" % k)


def _final_names(vars_, names, p, L):
    if vars_ is None:
        vars_ = ["V%d" % j for j in range(p)]
    if names is None or any(g == "" for g in names):
        names = ["group%d" % k for k in range(L)]
    return vars_, names


def nearest_psd(r):
    """The nearest positive semi-definite matrix to the symmetric r in the
    Frobenius norm (its eigenvalues below zero set to zero); r itself when
    it has none."""
    values, vectors = np.linalg.eigh(r)
    if values.min() >= 0:
        return r
    out = (vectors * np.maximum(values, 0)) @ vectors.T
    return (out + out.T) / 2


def check_cov_stack(covs, name="covs"):
    """An L x p x p stack (or a list of p x p matrices) of finite numbers,
    for the level helpers: a float64 array."""
    if isinstance(covs, np.ma.MaskedArray):
        raise TypeError("%s is a masked array; pass a plain array" % name)
    try:
        a = np.asarray(covs, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("%s must be a stack of p x p covariance matrices (got %s)"
                        % (name, describe(covs))) from None
    if a.ndim == 2:
        a = a[np.newaxis]
    if a.ndim != 3 or a.shape[1] != a.shape[2] or a.shape[0] < 1 or a.shape[1] < 2:
        raise ValueError("%s must be a stack of p x p covariance matrices, p >= 2 (got shape "
                         "%s)" % (name, a.shape))
    if not np.all(np.isfinite(a)):
        raise ValueError("%s contains NaN or infinite values" % name)
    return a


def check_variances(covs, vars_):
    """A variance outside [smallest normal, 1 / smallest normal] has a
    precision (1 / variance) that is not a finite normal number: no fit can
    represent it, so the variable is named before anything is fitted."""
    for k in range(covs.shape[0]):
        check_variance_row(np.diag(covs[k]), k, vars_)


def check_variance_row(d, k, vars_):
    """check_variances for the variances d of group k."""
    low = np.finfo(float).tiny
    bad = np.flatnonzero(~((d >= low) & (d <= 1 / low)))
    if bad.size:
        j = bad[0]
        raise ValueError("variable %s of group %d has variance %.3g, too %s for its "
                         "precision (1 / variance) to be a finite normal number; rescale "
                         "that variable (or use standardize=True)"
                         % (_label(vars_, j), k, d[j], "small" if d[j] < 1 else "large"))


def _label(vars_, j):
    return str(j) if vars_ is None else "'%s'" % vars_[j]


def check_pairs(pairs, L):
    """Fused pairs of groups as an M x 2 array of 0-based group indices."""
    message = ('pairs must be "complete", "chain" or an M x 2 array of group indices')
    if isinstance(pairs, str):
        if pairs not in ("complete", "chain"):
            raise ValueError(message + " (got %r)" % pairs)
        if L < 2:
            return np.zeros((0, 2), dtype=np.intc)
        if pairs == "complete":
            out = [(a, b) for a in range(L) for b in range(a + 1, L)]
        else:
            out = [(a, a + 1) for a in range(L - 1)]
        return np.array(out, dtype=np.intc).reshape(-1, 2)
    try:
        a = np.asarray(pairs)
    except Exception:
        raise TypeError(message + " (got %s)" % describe(pairs)) from None
    if a.dtype.kind == "b" or a.dtype.kind not in "iuf":
        raise TypeError(message + " (got %s)" % describe(pairs))
    if a.size == 0 and a.ndim <= 2:
        return np.zeros((0, 2), dtype=np.intc)
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(message + " (got shape %s)" % (a.shape,))
    if not np.all(np.isfinite(a)) or np.any(a != np.round(a)):
        raise ValueError("pairs must hold whole-number group indices")
    if np.any((a < 0) | (a > L - 1)):
        raise ValueError("pairs holds a group index outside 0..%d" % (L - 1))
    a = a.astype(np.intc)
    same = np.flatnonzero(a[:, 0] == a[:, 1])
    if same.size:
        raise ValueError("pairs pairs a group with itself (row %d)" % same[0])
    seen = {}
    for r, (x, y) in enumerate(a):
        key = (min(x, y), max(x, y))
        if key in seen:
            raise ValueError("pairs lists the same pair twice (row %d)" % r)
        seen[key] = r
    return np.ascontiguousarray(a)


def check_weights(weights, L, n):
    """Graph weights: "equal" (all 1), "sample.size" (n_k / mean(n)) or L
    positive numbers."""
    if isinstance(weights, str):
        if weights not in ("equal", "sample.size"):
            raise ValueError('weights must be "equal", "sample.size" or a sequence of '
                             'positive numbers (got %r)' % weights)
        if weights == "equal":
            return np.ones(L)
        if n is None:
            raise ValueError('weights="sample.size" needs data matrices in Xs; with '
                             'covariance=True give the weights as numbers')
        # R's mean of an integer vector: the sum divided in long double.
        mean = float(np.longdouble(int(n.sum())) / np.longdouble(len(n)))
        return n.astype(np.float64) / mean
    try:
        a = np.asarray(weights)
    except Exception:
        raise TypeError("weights must have one positive number per group") from None
    if a.dtype.kind not in "iuf" or a.ndim != 1:
        raise TypeError("weights must be a sequence of numbers, one per group (got %s)"
                        % describe(weights))
    if a.size != L:
        raise ValueError("weights must have one positive number per group (%d expected, "
                         "got %d)" % (L, a.size))
    a = a.astype(np.float64)
    if not np.all(np.isfinite(a)) or np.any(a <= 0):
        raise ValueError("weights must be finite and positive")
    return np.ascontiguousarray(a)


def check_size(count, what):
    if count > INT_MAX:
        raise ValueError("the problem is too large for the library: %s = %d exceeds %d"
                         % (what, count, INT_MAX))


def check_fit_sizes(p, L, M, ngrid=1, nlambda2=1):
    p2 = p * p
    check_size(L * p2, "groups x variables^2")
    check_size(M * p2, "pairs x variables^2")
    if ngrid > 1 or nlambda2 > 1:
        check_size(nlambda2 * L * p2, "lambda2 levels x groups x variables^2")
        check_size(ngrid * L * p2, "grid points x groups x variables^2")


def _stack(mats, name, L, p):
    if isinstance(mats, np.ndarray) and mats.ndim == 3:
        mats = list(mats)
    if not isinstance(mats, (list, tuple)):
        raise TypeError("%s must be a list of %d matrices or an array of shape (%d, %d, %d)"
                        % (name, L, L, p, p))
    if len(mats) != L:
        raise ValueError("%s must hold %d matrices (got %d)" % (name, L, len(mats)))
    out = np.empty((L, p, p))
    for k, m in enumerate(mats):
        label = "%s[%d]" % (name, k)
        try:
            a = np.asarray(m)
        except Exception:
            raise TypeError("%s must be a numeric %d x %d matrix" % (label, p, p)) from None
        if a.dtype.kind not in "iuf":
            raise TypeError("%s must be a numeric %d x %d matrix (got %s)" % (label, p, p, describe(a)))
        if a.shape != (p, p):
            raise ValueError("%s must be a %d x %d matrix (got shape %s)" % (label, p, p, a.shape))
        if not np.all(np.isfinite(a)):
            raise ValueError("%s contains NaN or infinite values" % label)
        if not is_symmetric(a.astype(np.float64)):
            raise ValueError("%s is not symmetric" % label)
        out[k] = a
    return out


def check_start(start, p, L):
    """A starting pair: None (identity), a fitted estimator (its all-ones fit)
    or a dict with "omega" (and optionally "sigma", its inverse)."""
    if start is None:
        eye = np.broadcast_to(np.eye(p), (L, p, p)).copy()
        return eye, eye.copy()
    if hasattr(start, "precision_all_ones_") and hasattr(start, "covariance_all_ones_"):
        start = {"omega": start.precision_all_ones_, "sigma": start.covariance_all_ones_}
        # A sparse fit's lists of sparse matrices as dense stacks.
        for key in ("omega", "sigma"):
            if isinstance(start[key], list):
                start[key] = np.stack([m.toarray() if hasattr(m, "toarray") else m
                                       for m in start[key]])
    if not isinstance(start, dict) or "omega" not in start:
        raise TypeError('start must be None, a fitted JointGraphicalLasso or a dict with '
                        '"omega" (and optionally "sigma")')
    omega = _stack(start["omega"], 'start["omega"]', L, p)
    for k in range(L):
        try:
            np.linalg.cholesky(omega[k])
        except np.linalg.LinAlgError:
            raise ValueError('start["omega"][%d] is not positive definite' % k) from None
    sigma = start.get("sigma")
    if sigma is None:
        sigma = np.empty_like(omega)
        for k in range(L):
            s = np.linalg.solve(omega[k], np.eye(p))
            sigma[k] = (s + s.T) / 2
    else:
        sigma = _stack(sigma, 'start["sigma"]', L, p)
        for k in range(L):
            err = np.max(np.abs(omega[k] @ sigma[k] - np.eye(p)))
            if not err <= 1e-6:
                raise ValueError('start["sigma"][%d] is not the inverse of start["omega"][%d] '
                                 '(largest entry of omega @ sigma - I: %.3g)' % (k, k, err))
    return np.ascontiguousarray(omega), np.ascontiguousarray(sigma)


def pairs_complete(pairs, L):
    if pairs.shape[0] != L * (L - 1) // 2:
        return False
    keys = {(min(a, b), max(a, b)) for a, b in pairs}
    return len(keys) == pairs.shape[0]


def split_obstacle(pairs, L, tau):
    if not pairs_complete(pairs, L):
        return 'the screening assumes every pair of groups is fused (pairs="complete")'
    if np.any(np.asarray(tau) < 0):
        return "with tau < 0 the truncation releases zero entries as well"
    return None


def check_split(split, pairs, L, tau):
    why = split_obstacle(pairs, L, tau)
    if split is None:
        return why is None
    split = check_flag(split, "split")
    if split and why is not None:
        raise ValueError("split=True needs an exact block split, but %s; use split=False" % why)
    return split
