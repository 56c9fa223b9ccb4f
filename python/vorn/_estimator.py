"""The estimator, paths, screening and selection."""
import inspect
import math
import warnings

import numpy as np

from . import _checks as ck
from . import _fit


def check_threads(v):
    """Threads of a call, at most 256 (as the R package); None: every core."""
    if v is None:
        return min(_fit.default_threads(), 256)
    return min(ck.check_count(v, "threads", 1), 256)


def edge_pattern(m, edge_tol):
    """Off-diagonal entries that count as edges: |omega_ij| above edge_tol
    times sqrt(omega_ii omega_jj)."""
    d = np.sqrt(np.abs(np.diag(m)))
    with np.errstate(invalid="ignore"):
        a = np.abs(m) > edge_tol * np.outer(d, d)
    np.fill_diagonal(a, False)
    return a


def edge_sets(omega, edge_tol):
    """Edges (i < j) of each precision matrix, as E x 2 index arrays sorted
    by i, then j."""
    out = []
    for m in omega:
        e = np.argwhere(np.triu(edge_pattern(m, edge_tol), 1))
        out.append(e.astype(np.int64).reshape(-1, 2))
    return out


class _Prepared:
    """The checks shared by fits and paths."""

    def __init__(self, Xs, pairs, weights, covariance, tol, edge_tol, min_p=2,
                 standardize=False):
        self.standardize = ck.check_flag(standardize, "standardize")
        self.groups = ck.check_groups(Xs, covariance, min_p=min_p,
                                      standardize=self.standardize)
        self.L, self.p = self.groups.L, self.groups.p
        self.pairs = ck.check_pairs(pairs, self.L)
        self.M = self.pairs.shape[0]
        self.weights = ck.check_weights(weights, self.L, self.groups.n)
        self.tol = ck.check_tol(tol)
        self.edge_tol = ck.check_edge_tol(edge_tol)


class JointGraphicalLasso:
    """Joint graphical lasso with a fusion penalty over pairs of groups and
    its truncated version.

    One sparse precision matrix per group: for every group k the weighted
    Gaussian criterion w_k (tr(S_k Omega_k) - log det Omega_k) plus
    lambda1 w_k |omega_k,ij| on every off-diagonal entry and lambda2
    |omega_a,ij - omega_b,ij| on every fused pair (a, b). With a finite tau
    the fit is refitted with every entry and pair difference above tau
    released from its penalty, until nothing changes (at most 20 passes).
    The definitions are those of the R package Vorn (docs/definitions.md).

    Parameters
    ----------
    lambda1, lambda2 : float >= 0
        Lasso and fusion levels.
    tau : float, default inf
        Truncation threshold (inf: the all-ones fit only, no truncation).
    pairs : "complete", "chain" or array of shape (M, 2)
        Fused pairs of groups, 0-based group indices.
    weights : "equal", "sample.size" or sequence of L positive numbers
        Group weights; "sample.size" is n_k / mean(n).
    tol : float > 0
        Relative change that ends the column sweeps.
    split : None or bool
        Fit the connected components of the subset-sum screening one by one;
        None does so whenever it is exact (pairs="complete" and tau >= 0).
    edge_tol : float >= 0
        Relative size below which an off-diagonal entry is not an edge.
    standardize : bool
        Fit the correlation matrices instead of the covariances.
    threads : None or int >= 1
        Threads of the fit (None: every core this process may use). The
        result is the same for any number.

    Attributes
    ----------
    precision_ : ndarray (L, p, p)
        Final (truncated) precision matrices.
    covariance_ : ndarray (L, p, p)
        Their inverses.
    precision_all_ones_, covariance_all_ones_ : ndarray (L, p, p)
        The fit with every penalty active, and its inverses.
    components_ : ndarray (p,) or None
        Component of each variable when the fit was split, else None.
    edges_ : list of ndarray (E_k, 2)
        Edges (i < j) of each group's final fit.
    n_iter_ : dict
        What the fit did: sweeps of the all-ones fit (sweeps_all_ones),
        truncation passes (passes) and their sweeps (sweeps_passes), whether
        a limit stopped it (sweep_limit_all_ones, sweep_limit_passes,
        pass_limit; a ConvergenceWarning says so too) and the number of
        components of a split fit.
    location_ : ndarray (L, p) or None
        Column means of the data (None for covariance input).
    groups_, feature_names_in_, n_samples_, weights_, pairs_
        Group names, variable names, sample sizes, weights and pairs used.
    """

    def __init__(self, lambda1, lambda2, tau=np.inf, pairs="complete", weights="equal",
                 tol=1e-5, split=None, edge_tol=1e-5, standardize=False, threads=None):
        self.lambda1 = lambda1
        self.lambda2 = lambda2
        self.tau = tau
        self.pairs = pairs
        self.weights = weights
        self.tol = tol
        self.split = split
        self.edge_tol = edge_tol
        self.standardize = standardize
        self.threads = threads

    # -- scikit-learn parameter protocol (no import of scikit-learn) -------
    @classmethod
    def _get_param_names(cls):
        sig = inspect.signature(cls.__init__)
        return sorted(n for n in sig.parameters if n != "self")

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params):
        valid = self._get_param_names()
        for key, value in params.items():
            if key not in valid:
                raise ValueError("invalid parameter %r for JointGraphicalLasso; valid "
                                 "parameters: %s" % (key, ", ".join(valid)))
            setattr(self, key, value)
        return self

    def __repr__(self):
        args = ", ".join("%s=%r" % (k, v) for k, v in self.get_params().items())
        return "JointGraphicalLasso(%s)" % args

    # -- fitting -------------------------------------------------------------
    def fit(self, Xs, y=None, *, covariance=False, start=None):
        """Fit to a list of data matrices (n_k x p, one per group) or, with
        covariance=True, a list of covariance matrices. start: None (identity),
        a fitted estimator (its all-ones fit) or a dict with "omega" and
        optionally "sigma" (its inverse)."""
        prep = _Prepared(Xs, self.pairs, self.weights, covariance, self.tol, self.edge_tol,
                         standardize=self.standardize)
        lambda1 = ck.check_level(self.lambda1, "lambda1")
        lambda2 = ck.check_level(self.lambda2, "lambda2")
        tau = ck.check_tau(self.tau)
        ck.check_fit_sizes(prep.p, prep.L, prep.M)
        omega0, sigma0 = ck.check_start(start, prep.p, prep.L)
        threads = check_threads(self.threads)
        _fit.warn_unpenalised(prep.groups.n, prep.p, prep.groups.names, lambda1)
        split = ck.check_split(self.split, prep.pairs, prep.L, tau)
        parts, comp, report = _fit.native_fit(prep.groups.covs, omega0, sigma0, lambda1,
                                              lambda2, tau, prep.pairs, prep.weights,
                                              prep.tol, split, threads)
        self._store(parts, prep, comp, report)
        return self

    def _store(self, parts, prep, comp, report):
        omega, sigma, omega_l1, sigma_l1 = parts
        self.precision_ = omega
        self.covariance_ = sigma
        self.precision_all_ones_ = omega_l1
        self.covariance_all_ones_ = sigma_l1
        self.components_ = comp
        self.edge_tol_ = prep.edge_tol
        self.edges_ = edge_sets(omega, prep.edge_tol)
        self.edges_all_ones_ = edge_sets(omega_l1, prep.edge_tol)
        self.n_iter_ = report
        self.location_ = prep.groups.means
        self.sample_covariance_ = prep.groups.covs
        self.groups_ = list(prep.groups.names)
        self.feature_names_in_ = np.array(prep.groups.vars, dtype=object)
        self.n_features_in_ = prep.p
        self.n_samples_ = None if prep.groups.n is None else prep.groups.n.copy()
        self.weights_ = prep.weights
        self.pairs_ = prep.pairs

    def score(self, Xs, y=None):
        """Mean Gaussian log-likelihood per observation of new data under the
        fitted precision matrices (the data's own means, divisor n)."""
        self._check_fitted()
        groups = ck.check_groups(Xs, False)
        if groups.p != self.n_features_in_ or groups.L != len(self.groups_):
            raise ValueError("Xs must have %d groups of %d variables"
                             % (len(self.groups_), self.n_features_in_))
        ll = gaussian_loglik(self.precision_, groups.covs, groups.n)
        return ll / float(groups.n.sum())

    def _check_fitted(self):
        if not hasattr(self, "precision_"):
            raise AttributeError("this JointGraphicalLasso is not fitted yet; call fit first")


# -- paths -------------------------------------------------------------------

def lambda1_max(covs):
    """Twice the largest off-diagonal |s_ij| over the groups."""
    p = covs.shape[1]
    iu = np.triu_indices(p, 1)
    return 2 * max(float(np.max(np.abs(s[iu]))) for s in covs)


def lambda2_max(covs, weights, pairs):
    """Largest off-diagonal |w_a s_ij^a - w_b s_ij^b| over the fused pairs."""
    if pairs.shape[0] == 0:
        return 0.0
    p = covs.shape[1]
    iu = np.triu_indices(p, 1)
    return max(float(np.max(np.abs(weights[a] * covs[a] - weights[b] * covs[b])[iu]))
               for a, b in pairs)


def log_grid(top, n, ratio):
    """n levels from top down to ratio * top, evenly spaced on the log scale
    (the exponents as R's seq(0, 1, length.out = n)); top 0 gives [0]."""
    if top == 0:
        return np.zeros(1)
    if n == 1:
        e = [0.0]
    elif n == 2:
        e = [0.0, 1.0]
    else:
        step = 1.0 / (n - 1)
        e = [0.0] + [i * step for i in range(1, n - 1)] + [1.0]
    return np.array([top * (1.0 if x == 0 else (ratio * ratio if x == 2 else math.pow(ratio, x)))
                     for x in e])


class Path:
    """Fits over a grid lambda1 x lambda2 (x tau), warm-started.

    Attributes: lambda1, lambda2, tau (the grids; tau an array also for one
    level), precision_, covariance_, precision_all_ones_,
    covariance_all_ones_ (N1 x N2 x L x p x p, or N1 x N2 x NT x L x p x p
    when tau was given as a sequence), edges (edge counts of the final fits,
    N1 x N2 or N1 x N2 x NT), n_iter_ (the reports of the grid points, in
    the same layout as edges, as JointGraphicalLasso.n_iter_), split,
    pairs, weights, max_pass, tol, edge_tol, groups, feature_names,
    n_samples, sample_covariance. path[i, j] (or path[i, j, t],
    path.point(i, j, t)) is a grid point as a fitted JointGraphicalLasso.
    """

    def _store(self, prep, parts, reports, lambda1, lambda2, taus, scalar_tau):
        """The native path's results as the grids N1 x N2 (x NT) x L x p x p
        (parts: final fits T x N1 x N2 x ..., all-ones fits N1 x N2 x ...;
        reports one list per tau level), for the N1 lambda1 rows kept."""
        N1, N2, NT = len(lambda1), len(lambda2), len(taus)
        self._prep, self._scalar_tau = prep, scalar_tau
        self.lambda1, self.lambda2, self.tau = lambda1, lambda2, taus

        def grid(final):  # the tau axis after lambda1 and lambda2
            return final[0, :N1] if scalar_tau else np.ascontiguousarray(
                np.moveaxis(final[:, :N1], 0, 2))

        def shared(all_ones):  # the one all-ones fit of a point, at every level
            a = all_ones[:N1]
            return a if scalar_tau else np.repeat(a[:, :, None], NT, axis=2)

        omega, sigma, omega_l1, sigma_l1 = parts
        self.precision_, self.covariance_ = grid(omega), grid(sigma)
        self.precision_all_ones_, self.covariance_all_ones_ = shared(omega_l1), shared(sigma_l1)
        n_iter = np.empty((N1, N2, NT), dtype=object)
        edges = np.zeros((N1, N2, NT), dtype=np.int64)
        for t in range(NT):
            for a in range(N1):
                for b in range(N2):
                    n_iter[a, b, t] = reports[t][a * N2 + b]
                    edges[a, b, t] = sum(len(e) for e in edge_sets(omega[t, a, b],
                                                                   prep.edge_tol))
        self.n_iter_ = n_iter[:, :, 0] if scalar_tau else n_iter
        self.edges = edges[:, :, 0] if scalar_tau else edges
        self.pairs, self.weights = prep.pairs, prep.weights
        self.tol, self.edge_tol = prep.tol, prep.edge_tol
        self.groups = list(prep.groups.names)
        self.feature_names = list(prep.groups.vars)
        n = prep.groups.n
        self.n_samples = None if n is None else n.copy()
        self.sample_covariance = prep.groups.covs

    def _grid_index(self, i, j, t):
        N1, N2, NT = len(self.lambda1), len(self.lambda2), len(self.tau)
        for v, name, n, grid in ((i, "i", N1, "lambda1"), (j, "j", N2, "lambda2"),
                                 (t, "t", NT, "tau")):
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                raise TypeError("%s must be one index (an integer)" % name)
            if not 0 <= v < n:
                raise IndexError("%s must be an index into the %s grid (0..%d)"
                                 % (name, grid, n - 1))
        return (i, j) if self._scalar_tau else (i, j, t)

    def point(self, i, j=0, t=0):
        at = self._grid_index(i, j, t)
        est = JointGraphicalLasso(float(self.lambda1[i]), float(self.lambda2[j]),
                                  tau=float(self.tau[t]), pairs=self.pairs,
                                  weights=self.weights, tol=self.tol, split=self.split,
                                  edge_tol=self.edge_tol, standardize=self._prep.standardize,
                                  threads=self.threads)
        est._store((self.precision_[at], self.covariance_[at], self.precision_all_ones_[at],
                    self.covariance_all_ones_[at]), self._prep, None, self.n_iter_[at])
        return est

    def __getitem__(self, key):
        if isinstance(key, tuple):
            return self.point(*key)
        return self.point(key)

    def __repr__(self):
        return "<vorn.Path: %d x %d x %d grid, %d groups, %d variables>" % (
            len(self.lambda1), len(self.lambda2), len(self.tau), self._prep.L, self._prep.p)


def path(Xs, lambda1=None, lambda2=None, nlambda1=10, nlambda2=5, lambda_min_ratio=0.1,
         tau=np.inf, pairs="complete", weights="equal", covariance=False, max_pass=20,
         start=None, tol=1e-5, edge_tol=1e-5, standardize=False, split=None, threads=None,
         progress=None):
    """Fits over the grid lambda1 x lambda2, each grid point warm-started from
    the previous one's all-ones fit; with several tau levels each grid
    point's all-ones fit is shared by the levels (it does not depend on tau)
    and its truncation passes run once per level, all in one native call.
    Without lambda1 (lambda2) a grid of nlambda1 (nlambda2) levels from
    lambda1_max (lambda2_max) down to lambda_min_ratio times it, evenly
    spaced on the log scale; on data input that default lambda1 grid stops
    after the first row with a fit of more than n p / 2 edges (n the total
    sample size), more than the data can support. split (None: whenever
    exact) fits every grid point as a block split. progress: None, True (a
    tqdm bar when tqdm is installed) or a callable progress(done, total,
    what) called after every grid point."""
    prep = _Prepared(Xs, pairs, weights, covariance, tol, edge_tol, standardize=standardize)
    taus, scalar_tau = ck.check_tau_grid(tau)
    max_pass = ck.check_count(max_pass, "max_pass", 0)
    lambda1, lambda2, default_lambda1 = _path_levels(prep, lambda1, lambda2, nlambda1,
                                                     nlambda2, lambda_min_ratio)
    omega0, sigma0 = ck.check_start(start, prep.p, prep.L)
    threads = check_threads(threads)
    split = ck.check_split(split, prep.pairs, prep.L, float(np.min(taus)))
    _fit.warn_unpenalised(prep.groups.n, prep.p, prep.groups.names, float(np.min(lambda1)))
    max_edges = _edge_budget(prep, default_lambda1)
    with _fit.Progress(progress, len(lambda1) * len(lambda2), "grid point") as bar:
        parts, reports, done = _fit.native_path(
            prep.groups.covs, omega0, sigma0, lambda1, lambda2, taus, prep.pairs,
            prep.weights, prep.tol, max_pass, split, threads, max_edges, prep.edge_tol,
            progress=bar.native())
    lambda1 = _rows_kept(lambda1, len(lambda2), done, max_edges)
    _warn_limits(reports, lambda1, lambda2, max_pass)
    out = Path()
    out._store(prep, parts, reports, lambda1, lambda2, taus, scalar_tau)
    out.split, out.threads, out.max_pass = split, threads, max_pass
    return out


def _path_levels(prep, lambda1, lambda2, nlambda1, nlambda2, lambda_min_ratio):
    """The lambda1 and lambda2 grids of a path (the given ones checked, or the
    default log grids), and whether lambda1 is the default. The sizes are
    checked before a default grid is formed."""
    if lambda1 is None or lambda2 is None:
        r = ck.check_number(lambda_min_ratio, "lambda_min_ratio")
        if not math.isfinite(r) or r <= 0 or r > 1:
            raise ValueError("lambda_min_ratio must be one number in (0, 1] (got %r)" % r)
    n1 = ck.check_count(nlambda1, "nlambda1", 1) if lambda1 is None else None
    n2 = ck.check_count(nlambda2, "nlambda2", 1) if lambda2 is None else None
    if lambda1 is not None:
        lambda1 = ck.check_grid(lambda1, "lambda1")
        n1 = len(lambda1)
    if lambda2 is not None:
        lambda2 = ck.check_grid(lambda2, "lambda2")
        n2 = len(lambda2)
    ck.check_fit_sizes(prep.p, prep.L, prep.M, ngrid=n1 * n2, nlambda2=n2)
    default_lambda1 = lambda1 is None
    if lambda1 is None:
        lambda1 = log_grid(lambda1_max(prep.groups.covs), n1, r)
    if lambda2 is None:
        lambda2 = log_grid(lambda2_max(prep.groups.covs, prep.weights, prep.pairs), n2, r)
    return np.ascontiguousarray(lambda1), np.ascontiguousarray(lambda2), default_lambda1


def _edge_budget(prep, default_lambda1):
    """The default grid stops once a fit has more edges than the data can
    support, n p / 2 (data input only); 0: never."""
    n = prep.groups.n
    return float(n.sum()) * prep.p / 2 if default_lambda1 and n is not None else 0.0


def _rows_kept(lambda1, N2, done, max_edges):
    """The lambda1 levels whose rows were fitted: all of them, or the whole
    rows before the edge budget stopped the grid (with a warning)."""
    N1 = len(lambda1)
    if done >= N1 * N2:
        return lambda1
    kept = done // N2
    at = min(kept + 1, N1)
    warnings.warn("vorn.path: stopped the grid after lambda1 = %.4g (%d of %d levels): the "
                  "fit at lambda1 = %.4g has more edges than n p / 2 = %g, more than the "
                  "data can support; give lambda1 to fit smaller levels anyway"
                  % (lambda1[kept - 1], kept, N1, lambda1[at - 1], max_edges),
                  UserWarning, stacklevel=3)
    return lambda1[:kept]


def _warn_limits(reports, lambda1, lambda2, max_pass):
    """One warning for the grid points that stopped at a limit (reports: one
    list per tau level in grid order)."""
    N1, N2 = len(lambda1), len(lambda2)
    limited = [msg for level in reports for g, r in enumerate(level[:N1 * N2])
               for msg in [_fit.limit_message(r, lambda1[g // N2], lambda2[g % N2],
                                              "a larger max_pass", max_pass)]
               if msg is not None]
    if limited:
        warnings.warn("%d of %d grid points stopped at a limit; the first: %s"
                      % (len(limited), N1 * N2 * len(reports), limited[0]),
                      _fit.ConvergenceWarning, stacklevel=3)


# -- screening ---------------------------------------------------------------

class Screen:
    """Result of vorn.screen: keep (p x p bool, the pairs that may be nonzero,
    diagonal marked as the rule marks it), components (label per variable,
    0-based in the order of the first variable), n_components, lambda1,
    lambda2, rule, weights, feature_names."""

    def __repr__(self):
        kept = int(np.triu(self.keep, 1).sum())
        return "<vorn.Screen (%s): %d of %d pairs kept, %d components>" % (
            self.rule, kept, self.keep.shape[0] * (self.keep.shape[0] - 1) // 2,
            self.n_components)


def screen(Xs, lambda1, lambda2, rule="subset", weights="equal", covariance=False,
           standardize=False):
    """Which variable pairs may have a nonzero entry in some group of the fit at
    (lambda1, lambda2), from the covariances alone, and the connected
    components of those pairs. rule: "subset" (subset-sum) or "sorted"
    (sorted-mean)."""
    groups = ck.check_groups(Xs, covariance, min_p=1, standardize=standardize)
    if not isinstance(rule, str):
        raise TypeError('rule must be "subset" or "sorted" (got %s)' % ck.describe(rule))
    if rule not in ("subset", "sorted"):
        raise ValueError('rule must be "subset" or "sorted" (got %r)' % rule)
    lambda1 = ck.check_level(lambda1, "lambda1")
    lambda2 = ck.check_level(lambda2, "lambda2")
    w = ck.check_weights(weights, groups.L, groups.n)
    ck.check_size(groups.p * groups.p, "variables^2")
    ck.check_size(groups.L * groups.p * groups.p, "groups x variables^2")
    keep = _fit.screen_marks(groups.covs, lambda1, lambda2, w, rule)
    out = Screen()
    out.keep = keep
    out.components = _fit.components(keep)
    out.n_components = int(out.components.max()) + 1 if groups.p else 0
    out.lambda1, out.lambda2, out.rule, out.weights = lambda1, lambda2, rule, w
    out.feature_names = list(groups.vars)
    return out


# -- selection ---------------------------------------------------------------

def gaussian_loglik(omega, covs, n, edge_tol=None):
    """sum_k n_k / 2 (log det Omega_k - tr(S_k Omega_k)), without the constant;
    -inf where a matrix is not positive definite. With an edge_tol the
    off-diagonal entries that are not edges count as zero, as they do in the
    degrees of freedom (unless that leaves a matrix that is not positive
    definite; then the matrix is used as computed)."""
    total = 0.0
    for k in range(len(omega)):
        m = omega[k]
        r = None
        if edge_tol is not None:
            keep = edge_pattern(m, edge_tol)
            np.fill_diagonal(keep, True)
            if not keep.all():
                m0 = np.where(keep, m, 0.0)
                try:
                    r = np.linalg.cholesky(m0)
                    m = m0
                except np.linalg.LinAlgError:
                    r = None
        if r is None:
            try:
                r = np.linalg.cholesky(m)
            except np.linalg.LinAlgError:
                return -math.inf
        logdet = 2 * float(np.sum(np.log(np.diag(r)), dtype=np.longdouble))
        trace = float(np.sum(covs[k] * m, dtype=np.longdouble))
        total += n[k] / 2 * (logdet - trace)
    return total


def distinct_params(omega, fused_tol=1e-6, edge_tol=0.0):
    """Distinct nonzero off-diagonal parameters (i < j) that are edges; at each
    position the groups' entries are sorted and an entry within fused_tol
    times the largest diagonal entry of the next smaller one counts once."""
    scale = max(float(np.max(np.abs(np.diag(m)))) for m in omega)
    p = omega.shape[1]
    iu = np.triu_indices(p, 1)
    vals = np.concatenate([m[iu] for m in omega])
    pos = np.tile(np.arange(len(iu[0])), len(omega))
    keep = np.concatenate([edge_pattern(m, edge_tol)[iu] for m in omega])
    vals, pos = vals[keep], pos[keep]
    if vals.size == 0:
        return 0
    o = np.lexsort((vals, pos))
    vals, pos = vals[o], pos[o]
    fused = (pos[1:] == pos[:-1]) & ((vals[1:] - vals[:-1]) <= fused_tol * scale)
    return int(vals.size - fused.sum())


def pairs_differing(omega, pairs, fused_tol):
    """Per fused pair, the off-diagonal entries (i < j) where the two groups
    differ by more than fused_tol times the largest diagonal entry of both."""
    iu = np.triu_indices(omega.shape[1], 1)
    out = []
    for a, b in pairs:
        d = np.abs(omega[a] - omega[b])[iu]
        scale = max(np.max(np.abs(np.diag(omega[a]))), np.max(np.abs(np.diag(omega[b]))))
        out.append(int(np.sum(d > fused_tol * scale)))
    return out


# Criteria within this relative distance of the smallest count as tied.
TIE_TOL = 1e-8


def select(path, criterion="ebic", gamma=0.5, n=None, fused_tol=1e-6):
    """The grid point of a path that minimises an information criterion,
    -2 loglik + c df, with c = 2 ("aic"), log N ("bic") or
    log N + 4 gamma log p ("ebic"), N the total sample size, df the distinct
    nonzero parameters, loglik counting only the edges. Of the points whose
    values tie with the smallest (within 1e-8 relative), the sparsest is
    chosen: fewest df, then fewest edges, then the larger lambda1, lambda2
    and tau, then grid order. A choice at an end of the grid where levels
    beyond it could give another fit is warned about. Returns that grid point
    as a fitted JointGraphicalLasso with the criterion in selection_."""
    if not isinstance(path, Path):
        raise TypeError("path must be a vorn.Path (got %s)" % ck.describe(path))
    if not isinstance(criterion, str):
        raise TypeError('criterion must be one of "ebic", "bic", "aic"')
    if criterion not in ("ebic", "bic", "aic"):
        raise ValueError('criterion must be one of "ebic", "bic", "aic" (got %r)' % criterion)
    gamma = ck.check_nonneg(gamma, "gamma")
    fused_tol = ck.check_nonneg(fused_tol, "fused_tol")
    L, p = path._prep.L, path._prep.p
    nk = path.n_samples
    if nk is None:
        if n is None:
            raise ValueError("the path was fitted to covariances; give the sample sizes in "
                             "n (one per group)")
        try:
            a = np.asarray(n)
        except Exception:
            a = None
        if a is None or a.dtype.kind not in "iuf" or a.ndim != 1:
            raise TypeError("n must be a sequence of sample sizes, one per group")
        if a.size != L or not np.all(np.isfinite(a)) or np.any(a <= 0):
            raise ValueError("n must hold one positive sample size per group (%d expected)" % L)
        nk = a.astype(np.float64)
    N1, N2, NT = len(path.lambda1), len(path.lambda2), len(path.tau)
    # Grid points in R's order: tau outer, then lambda1, then lambda2.
    points = [(i, j, t) for t in range(NT) for i in range(N1) for j in range(N2)]
    at = [(i, j) if path._scalar_tau else (i, j, t) for i, j, t in points]
    df = np.array([distinct_params(path.precision_[g], fused_tol, path.edge_tol) for g in at])
    loglik = np.array([gaussian_loglik(path.precision_[g], path.sample_covariance, nk,
                                       path.edge_tol) for g in at])
    N = float(np.sum(nk))
    per_df = {"aic": 2.0, "bic": math.log(N),
              "ebic": math.log(N) + 4 * gamma * math.log(p)}[criterion]
    values = -2 * loglik + per_df * df
    ok = np.flatnonzero(np.isfinite(values))
    if ok.size == 0:
        raise FloatingPointError("the criterion is not finite at any grid point")
    low = np.min(values[ok])
    tied = set(ok[values[ok] <= low + TIE_TOL * max(1.0, abs(low))].tolist())
    edges = [int(path.edges[g]) for g in at]
    order = sorted(range(len(points)), key=lambda g: (
        df[g], edges[g], -path.lambda1[points[g][0]], -path.lambda2[points[g][1]],
        -path.tau[points[g][2]], g))
    best = next(g for g in order if g in tied)
    i, j, t = points[best]
    fit = path.point(i, j, t)
    ends = _grid_ends(path, fit, i, j, t, fused_tol)
    if ends:
        warnings.warn("%s chose %s of the grid; extend the grid"
                      % (criterion.upper(), " and ".join(ends)), UserWarning, stacklevel=2)

    def grid(v):
        a = np.asarray(v).reshape(NT, N1, N2)
        return a[0] if path._scalar_tau else np.moveaxis(a, 0, 2)

    fit.selection_ = {"criterion": criterion, "gamma": gamma if criterion == "ebic" else None,
                      "values": grid(values), "loglik": grid(loglik), "df": grid(df),
                      "index": (i, j) if path._scalar_tau else (i, j, t),
                      "lambda1": path.lambda1, "lambda2": path.lambda2, "tau": path.tau,
                      "ends": ends}
    return fit


def _grid_ends(path, fit, i, j, t, fused_tol):
    """The ends of the grid at which the chosen point lies where levels beyond
    the grid could give a different fit."""
    ends = []

    def at(grid, k):
        if len(grid) < 2:
            return []
        v = grid[k]
        return (["smallest"] if v == np.min(grid) else []) + \
            (["largest"] if v == np.max(grid) else [])

    for end in at(path.lambda1, i):
        if end == "smallest" and fit.lambda1 == 0:
            continue
        if end == "largest" and sum(len(e) for e in fit.edges_) == 0:
            continue
        ends.append("the %s lambda1" % end)
    for end in at(path.lambda2, j):
        if end == "smallest" and fit.lambda2 == 0:
            continue
        if end == "largest" and all(d == 0 for d in pairs_differing(fit.precision_, fit.pairs_,
                                                                     fused_tol)):
            continue
        ends.append("the %s lambda2" % end)
    for end in at(path.tau, t):
        if end == "smallest" and fit.tau < 0:
            continue
        if end == "largest" and np.array_equal(fit.precision_, fit.precision_all_ones_):
            continue
        ends.append("the %s tau" % end)
    return ends
