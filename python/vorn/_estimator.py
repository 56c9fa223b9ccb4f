"""The estimator, paths, screening and selection."""
import math
import warnings

import numpy as np

from . import _checks as ck
from . import _core
from . import _data, _fit, _resample, _sparse
from ._base import BaseEstimator


def check_threads(v):
    """Threads of a call, at most 256 (as the R package); None: every core."""
    if v is None:
        return min(_fit.default_threads(), 256)
    return min(ck.check_count(v, "threads", 1), 256)


def edge_pattern(m, edge_tol):
    """Off-diagonal entries that count as edges, by the library's rule:
    |omega_ij| above edge_tol times sqrt(omega_ii omega_jj)."""
    a = np.zeros(m.shape, dtype=bool)
    e = _core.edges(np.ascontiguousarray(m, dtype=np.float64)[None], float(edge_tol))[0]
    a[e[:, 0], e[:, 1]] = a[e[:, 1], e[:, 0]] = True
    return a


def edge_sets(omega, edge_tol):
    """Edges (i < j) of each precision matrix, as E x 2 index arrays sorted
    by i, then j (the library's edge rule)."""
    return list(_core.edges(np.ascontiguousarray(omega, dtype=np.float64), float(edge_tol)))


class _Prepared:
    """The checks shared by fits and paths. With covariances=False the groups
    are checked for shape only, and complete() finishes them: as covariance
    matrices, or kept as data (the fit from data forms no p x p matrix)."""

    def __init__(self, Xs, pairs, weights, covariance, tol, edge_tol, min_p=2,
                 standardize=False, covariances=True):
        self.standardize = ck.check_flag(standardize, "standardize")
        self._raw = ck.group_matrices(Xs, covariance, min_p=min_p)
        self.L, self.p, self.n = self._raw.L, self._raw.p, self._raw.n
        self.pairs = ck.check_pairs(pairs, self.L)
        self.M = self.pairs.shape[0]
        self.weights = ck.check_weights(weights, self.L, self.n)
        self.tol = ck.check_tol(tol)
        self.edge_tol = ck.check_edge_tol(edge_tol)
        self.from_data = False
        if covariances:
            self.complete(False)

    def complete(self, from_data, threads=1):
        raw, self._raw = self._raw, None
        self.from_data = bool(from_data)
        self.groups = (ck.group_data(raw, self.standardize, threads) if self.from_data
                       else ck.group_covariances(raw, self.standardize))


# scikit-learn's common checks that cannot apply, with the reason (the
# _xfail_checks tag, as scikit-learn's own estimators list theirs).
ESTIMATOR_CHECKS_THAT_DO_NOT_APPLY = {
    "check_estimators_dtypes": "its labels y are the first column of X rounded down, so the "
                               "groups they form hold that variable constant, and a constant "
                               "variable has no precision matrix",
}


class JointGraphicalLasso(BaseEstimator):
    """Joint graphical lasso with a fusion penalty over pairs of groups and
    its truncated version.

    One sparse precision matrix per group: for every group k the weighted
    Gaussian criterion w_k (tr(S_k Omega_k) - log det Omega_k) plus
    lambda1 w_k |omega_k,ij| on every off-diagonal entry and lambda2
    |omega_a,ij - omega_b,ij| on every fused pair (a, b). With a finite tau
    the fit is refitted with every entry and pair difference above tau
    released from its penalty, until nothing changes (at most 20 passes).
    The definitions are those of the R package Vorn (docs/definitions.md).

    The groups arrive either as one data matrix X (n x p) with y the group
    label of each row, as a classifier's labels (so that StratifiedKFold
    keeps every group in every fold), or as a list (or dict) of data
    matrices, one per group, with y None. One matrix without y is one group.

    Parameters
    ----------
    lambda1 : float >= 0, default 0.1
        Lasso level (on the scale of a correlation matrix; it is twice
        scikit-learn's graphical lasso alpha).
    lambda2 : float >= 0, default 0.1
        Fusion level.
    tau : float, default inf
        Truncation threshold (inf: the all-ones fit only, no truncation).
    pairs : "complete", "chain" or array of shape (M, 2), default "complete"
        Fused pairs of groups, 0-based group indices (in the order of
        groups_).
    weights : "equal", "sample.size" or sequence of L positive numbers
        Group weights; "sample.size" is n_k / mean(n).
    tol : float > 0, default 1e-5
        Relative change that ends the column sweeps.
    split : None or bool, default None
        Fit the connected components of the subset-sum screening one by one;
        None does so whenever it is exact (pairs="complete" and tau >= 0).
    edge_tol : float >= 0, default 1e-5
        Relative size below which an off-diagonal entry is not an edge.
    standardize : bool, default False
        Fit the correlation matrices instead of the covariances.
    covariance : None or "precomputed", default None
        "precomputed": fit takes covariance matrices (one per group, in a
        list, or one matrix for one group) instead of data.
    threads : None or int >= 1, default None
        The most threads the fit may use (None: every core this process
        may use, by its affinity mask). A limit, not a demand: a column's
        bookkeeping is shared only from 300 variables on, only while that
        measures faster than one thread, and only on the cores other
        processes leave free at that moment (none on a fully loaded
        machine). The result is the same for any number.
    exact_zeros : bool, default True
        True: the column solves run to tolerances that follow tol (so the
        optimality of the fit follows tol; each column's solve starts from
        its multipliers of the sweep before, and early sweeps solve more
        loosely than the last ones), and the precision matrices hold
        exact zeros where they have no edge (edge_tol), the covariances
        being their inverses. False: the solver's own iterate at its fixed
        tolerances, the bits of the exported routine matrix_grouping (by
        the general solver, whatever solver says).
    solver : "auto" or "general", default "auto"
        "auto": groups solved on their own (one group, or no fusion term
        active: lambda2 = 0, no pairs, or every fusion released by the
        truncation) are fitted by the covariance lasso, which keeps only each
        group's covariance estimate and solves a lasso per column over it:
        the same optimum to tol, many times faster, not the same bits.
        "general": the general column sweep always (earlier versions'
        results). fit_report_["solver"] names the solver that ran.
    sparse : None or bool, default None
        True: store the results sparse (see the attributes); False: dense;
        None: sparse when p > 2000 or, from p = 100 on, the four dense stacks
        would take more than 1 GiB, and scipy is installed. A sparse split
        fit of data from the identity start is fitted from the data: the
        screening forms the covariance entries tile by tile and keeps those
        that pass, each component's blocks come from its own columns, and no
        p x p matrix is formed (sample_covariance_ is None); the same fit as
        from the covariances, to rounding.

    Attributes
    ----------
    precision_ : ndarray (L, p, p)
        Final (truncated) precision matrices.
    covariance_ : ndarray (L, p, p)
        Their inverses.
    precision_all_ones_, covariance_all_ones_ : ndarray (L, p, p)
        The fit with every penalty active, and its inverses.
        Stored sparse (sparse), each of the four is a list of L
        scipy.sparse CSC matrices: a precision matrix holds the dense
        result's nonzero entries (with exact_zeros, the diagonal and the
        edges), a covariance the dense block of every connected component
        of its precision matrix's nonzero pattern, exactly the dense
        result's entries there (the inverse of a block-diagonal matrix is
        block-diagonal on the same blocks). score, sparse_precision,
        to_networkx and a start take either form alike.
    components_ : ndarray (p,) or None
        Component of each variable when the fit was split, else None.
    edges_ : list of ndarray (E_k, 2)
        Edges (i < j) of each group's final fit.
    n_iter_ : int
        Column sweeps of the fit: those of the all-ones fit plus those of the
        truncation passes.
    fit_report_ : dict
        What the fit did: sweeps of the all-ones fit (sweeps_all_ones),
        truncation passes (passes) and their sweeps (sweeps_passes), whether
        a limit stopped it (sweep_limit_all_ones, sweep_limit_passes,
        pass_limit; a ConvergenceWarning says so too), the number of
        components of a split fit, the column solves that stopped at an
        inner limit before meeting their tolerance: of the method of
        multipliers (multiplier_limits) or of its coordinate descent
        (descent_limits; nonzero counts also give a ConvergenceWarning), and
        the solver of its sweeps (solver: "covariance_lasso", "general", both
        joined by " and ", or "none" when no sweep ran), how the truncation
        passes ended (pass_end: "fixed_point", an update changed no
        indicator; "no_weight_changed", an update changed no penalty weight,
        so its re-fit, which would start at its own answer, was not run;
        "cycle", the passes alternated between two fits and stopped early on
        the one they would end on, pass_limit is set too; "pass_limit";
        "interrupted"; "none", no pass ran; for a split fit the latest of
        its components' ends in this order) and the re-fits that ended once
        the indicator update they lead to had settled, before meeting tol
        (settled_refits; the last re-fit, the result, always meets tol).
    location_ : ndarray (L, p) or None
        Column means of the data (None for covariance input).
    groups_ : list
        The group labels (the sorted distinct values of y) or names (the
        keys of a dict, else "group0", "group1", ...), in the order of the
        first axis of precision_.
    feature_names_in_ : ndarray of str
        Column names of the data, only when the data had them (data frames).
    n_features_in_, n_samples_, weights_, pairs_
        Number of variables, sample sizes, weights and pairs used.
    """

    def __init__(self, lambda1=0.1, lambda2=0.1, tau=np.inf, pairs="complete",
                 weights="equal", tol=1e-5, split=None, edge_tol=1e-5, standardize=False,
                 covariance=None, threads=None, exact_zeros=True, solver="auto",
                 sparse=None):
        self.lambda1 = lambda1
        self.lambda2 = lambda2
        self.tau = tau
        self.pairs = pairs
        self.weights = weights
        self.tol = tol
        self.split = split
        self.edge_tol = edge_tol
        self.standardize = standardize
        self.covariance = covariance
        self.threads = threads
        self.exact_zeros = exact_zeros
        self.solver = solver
        self.sparse = sparse

    def _more_tags(self):
        return {"requires_y": False, "allow_nan": False, "X_types": ["2darray"],
                "_xfail_checks": ESTIMATOR_CHECKS_THAT_DO_NOT_APPLY}

    # -- fitting -------------------------------------------------------------
    def fit(self, X, y=None, *, covariance=None, start=None):
        """Fit to one data matrix X with the group label of each row in y, or
        to a list (dict) of data matrices n_k x p, one per group (y None).
        With the estimator's covariance="precomputed" (or the keyword
        covariance=True here) the matrices are covariance matrices. start: None (identity), a fitted estimator (its all-ones
        fit) or a dict with "omega" and optionally "sigma" (its inverse)."""
        precomputed = (_precomputed(self.covariance) if covariance is None
                       else ck.check_flag(covariance, "covariance"))
        Xs, labels = _data.as_groups(X, y)
        prep = _Prepared(Xs, self.pairs, self.weights, precomputed, self.tol, self.edge_tol,
                         standardize=self.standardize, covariances=False)
        lambda1 = ck.check_level(self.lambda1, "lambda1")
        lambda2 = ck.check_level(self.lambda2, "lambda2")
        tau = ck.check_tau(self.tau)
        sparse = _sparse.check_sparse(self.sparse, prep.p, 4 * prep.L)
        threads = check_threads(self.threads)
        split = ck.check_split(self.split, prep.pairs, prep.L, tau)
        exact_zeros = ck.check_flag(self.exact_zeros, "exact_zeros")
        solver = ck.check_solver(self.solver)
        # A sparse split fit of data from the identity start never forms a
        # p x p matrix: screened in tiles and fitted block by block from the
        # data, the results coming back as compressed columns.
        prep.complete(sparse and split and not precomputed and start is None, threads)
        if prep.from_data:
            _fit.warn_unpenalised(prep.n, prep.p, prep.groups.names, lambda1)
            g = prep.groups
            parts, comp, report = _fit.native_fit_data(
                g.data, g.factors, lambda1, lambda2, tau, prep.pairs, prep.weights, prep.tol,
                threads, exact_zeros, prep.edge_tol, solver)
            g.data = None  # the fit keeps no copy of the data
            self._store(parts, prep, comp, report, labels, sparse=True)
            return self
        ck.check_fit_sizes(prep.p, prep.L, prep.M)
        omega0, sigma0 = ck.check_start(start, prep.p, prep.L)
        _fit.warn_unpenalised(prep.groups.n, prep.p, prep.groups.names, lambda1)
        parts, comp, report = _fit.native_fit(prep.groups.covs, omega0, sigma0, lambda1,
                                              lambda2, tau, prep.pairs, prep.weights,
                                              prep.tol, split, threads,
                                              exact_zeros=exact_zeros,
                                              edge_tol=prep.edge_tol, solver=solver)
        self._store(parts, prep, comp, report, labels, sparse=sparse)
        return self

    def _store(self, parts, prep, comp, report, labels=None, sparse=False):
        """parts: dense stacks (converted when sparse) or lists of sparse
        matrices already."""
        omega, sigma, omega_l1, sigma_l1 = parts
        self.edge_tol_ = prep.edge_tol
        if isinstance(omega, list):
            self.edges_ = [_sparse.edges(m, prep.edge_tol) for m in omega]
            self.edges_all_ones_ = [_sparse.edges(m, prep.edge_tol) for m in omega_l1]
        else:
            self.edges_ = edge_sets(omega, prep.edge_tol)
            self.edges_all_ones_ = edge_sets(omega_l1, prep.edge_tol)
            if sparse:
                omega, sigma = _sparse.sparse_lists(omega, sigma)
                omega_l1, sigma_l1 = _sparse.sparse_lists(omega_l1, sigma_l1)
        self.precision_ = omega
        self.covariance_ = sigma
        self.precision_all_ones_ = omega_l1
        self.covariance_all_ones_ = sigma_l1
        self.components_ = comp
        self.fit_report_ = report
        self.n_iter_ = int(report["sweeps_all_ones"] + report["sweeps_passes"])
        self.location_ = prep.groups.means
        self.scale_ = prep.groups.scales
        self.sample_covariance_ = prep.groups.covs
        self.groups_ = list(prep.groups.names) if labels is None else list(labels)
        self._labelled = labels is not None
        self.variables_ = list(prep.groups.vars)
        if prep.groups.named:
            self.feature_names_in_ = np.array(prep.groups.vars, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.n_features_in_ = prep.p
        self.n_samples_ = None if prep.groups.n is None else prep.groups.n.copy()
        self.weights_ = prep.weights
        self.pairs_ = prep.pairs

    def score(self, X, y=None):
        """Held-out Gaussian log-likelihood of new data under the fitted
        groups, as the R package's cross-validation defines it:
        sum_k m_k / 2 (log det Omega_k - tr(T_k Omega_k)) over the groups
        present, T_k the covariance of the m_k new rows of group k about the
        fitted group's means (divisor m_k), on the fitted scale when
        standardize is set (the training standard deviations), entries that
        are not edges counted as zero; larger is better. The data come as in
        fit (rows with labels y from groups_, or one matrix per group); on a
        fit to covariances the new data's own means (and scales) are used.
        Summed over the folds of a cross-validation this is the held-out
        log-likelihood vorn.select(path, "cv") maximises."""
        self._check_fitted()
        Xs, labels = _data.as_groups(X, y)
        groups = ck.check_groups(Xs, False, min_p=1)
        if groups.p != self.n_features_in_:
            raise ValueError("X has %d features, but the fitted groups have %d variables"
                             % (groups.p, self.n_features_in_))
        if labels is None:
            if groups.L != len(self.groups_):
                raise ValueError("X must hold %d groups (got %d)"
                                 % (len(self.groups_), groups.L))
            at = list(range(groups.L))
        else:
            at = _data.label_positions(labels, self.groups_)
        mats = [np.asarray(m, dtype=np.float64) for m in Xs]
        with _fit.one_blas_thread:  # as select scores
            covs = heldout_covariances(mats, self.location_, self.scale_, at)
            if isinstance(self.precision_, list):
                # Sparse: log det block by block, entries that are not edges zeroed.
                return _sparse.gaussian_loglik([self.precision_[k] for k in at], covs,
                                               groups.n, self.edge_tol_)
            return gaussian_loglik(self.precision_[at], covs, groups.n, self.edge_tol_)

    def sparse_precision(self):
        """The final precision matrices as scipy.sparse CSR matrices, one per
        group, holding the diagonal and the edges (needs scipy)."""
        self._check_fitted()
        sparse = _optional("scipy.sparse", "sparse_precision")
        out = []
        for m, e in zip(self.precision_, self.edges_):
            i = np.concatenate([np.arange(m.shape[0]), e[:, 0], e[:, 1]])
            j = np.concatenate([np.arange(m.shape[0]), e[:, 1], e[:, 0]])
            out.append(sparse.csr_matrix((_sparse.entries(m, i, j), (i, j)), shape=m.shape))
        return out

    def to_networkx(self, group=0):
        """The graph of one group (a label or name from groups_, or its
        position) as a networkx Graph: the variables as nodes, an edge per
        edge of the fit with its precision entry (weight) and partial
        correlation (needs networkx)."""
        self._check_fitted()
        nx = _optional("networkx", "to_networkx")
        if group in self.groups_ and not isinstance(group, (bool, np.bool_)):
            k = self.groups_.index(group)
        elif isinstance(group, (int, np.integer)) and not isinstance(group, (bool, np.bool_)) \
                and 0 <= group < len(self.groups_):
            k = int(group)
        else:
            raise ValueError("group must be one of %s or a position 0..%d (got %s)"
                             % (self.groups_, len(self.groups_) - 1, ck.describe(group)))
        m, names = self.precision_[k], self.variables_
        if _sparse.is_sparse(m):
            m = m.tocsr()
        g = nx.Graph(group=self.groups_[k])
        g.add_nodes_from(names)
        for i, j in self.edges_[k]:
            g.add_edge(names[i], names[j], weight=float(m[i, j]),
                       partial_correlation=float(-m[i, j] / math.sqrt(m[i, i] * m[j, j])))
        return g

    def _check_fitted(self):
        if not hasattr(self, "precision_"):
            try:
                from sklearn.exceptions import NotFittedError
            except ImportError:
                NotFittedError = AttributeError
            raise NotFittedError("this JointGraphicalLasso is not fitted yet; call fit first")


def _optional(module, what):
    """An optional dependency, or an ImportError that says what needs it."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError("%s needs %s, which is not installed"
                          % (what, module.split(".")[0])) from None


def _precomputed(covariance):
    """The estimator's covariance setting: None (data) or "precomputed"
    (covariance matrices)."""
    if covariance is None:
        return False
    if isinstance(covariance, str) and covariance == "precomputed":
        return True
    raise ValueError('covariance must be None or "precomputed" (got %s)' % ck.describe(covariance))


def heldout_covariances(mats, means, scales, at):
    """Covariances of held-out data matrices (divisor their rows) about the
    training means of groups at (a matrix's own means without them); with
    training standard deviations the correlation scale the fit saw."""
    out = np.empty((len(mats), mats[0].shape[1], mats[0].shape[1]))
    for k, (m, g) in enumerate(zip(mats, at)):
        centre = m.mean(axis=0) if means is None else means[g]
        c = m - centre
        s = c.T @ c / m.shape[0]
        if scales is not None:
            d = 1 / (np.sqrt(np.mean((m - m.mean(axis=0)) ** 2, axis=0)) if means is None
                     else scales[g])
            s = s * np.outer(d, d)
        out[k] = s
    return out


# -- paths -------------------------------------------------------------------

def lambda1_max(covs):
    """Twice the largest off-diagonal |s_ij| over the groups."""
    covs = ck.check_cov_stack(covs)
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

    Stored sparse (sparse), precision_ and precision_all_ones_ are object
    arrays N1 x N2 (x NT) whose entries are lists of L scipy.sparse CSC
    matrices (the dense points' nonzero entries), and covariance_ and
    covariance_all_ones_ are None: nothing later needs them (the warm starts
    are taken while the path is fitted, the criteria read the precision
    matrices). A point taken from the path gets its covariances then, each
    the inverse of its precision matrix block by block over the components
    of its pattern. A path fitted from the data holds no covariance matrix:
    sample_covariance is then a list of one entry reader per group
    (sample_covariance[k][rows, cols], formed from the group's data).
    """

    def _store_rows(self, prep, rows, lambda1, lambda2, taus, scalar_tau):
        """The sparse path's rows (from _sparse_rows) as the grids N1 x N2
        (x NT) of lists of L CSC matrices, for the N1 lambda1 rows kept."""
        N1, N2, NT = len(lambda1), len(lambda2), len(taus)
        self._prep, self._scalar_tau = prep, scalar_tau
        self.lambda1, self.lambda2, self.tau = lambda1, lambda2, taus
        final = np.empty((N1, N2, NT), dtype=object)
        ones = np.empty((N1, N2, NT), dtype=object)
        n_iter = np.empty((N1, N2, NT), dtype=object)
        edges = np.zeros((N1, N2, NT), dtype=np.int64)
        for a in range(N1):
            row = rows[a]
            for t in range(NT):
                for b in range(N2):
                    final[a, b, t] = row["final"][t][b]
                    ones[a, b, t] = row["ones"][b]
                    n_iter[a, b, t] = row["reports"][t][b]
                    edges[a, b, t] = row["edges"][t][b]
        pick = (lambda v: v[:, :, 0]) if scalar_tau else (lambda v: v)
        self.precision_, self.precision_all_ones_ = pick(final), pick(ones)
        self.covariance_ = self.covariance_all_ones_ = None
        self.n_iter_, self.edges = pick(n_iter), pick(edges)
        self._describe(prep)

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
        self._describe(prep)

    def _describe(self, prep):
        self.pairs, self.weights = prep.pairs, prep.weights
        self.tol, self.edge_tol = prep.tol, prep.edge_tol
        self.groups = list(prep.groups.names)
        self.feature_names = list(prep.groups.vars)
        n = prep.groups.n
        self.n_samples = None if n is None else n.copy()
        self.sample_covariance = prep.groups.covs

    def _refit(self, Xs, threads=None):
        """The path with the same grid and settings on other data (a
        resampling of its own)."""
        return path(Xs, lambda1=self.lambda1, lambda2=self.lambda2,
                    tau=float(self.tau[0]) if self._scalar_tau else self.tau,
                    pairs=self.pairs, weights=self._weights_arg, max_pass=self.max_pass,
                    tol=self.tol, edge_tol=self.edge_tol, standardize=self._prep.standardize,
                    split=self.split, threads=self.threads if threads is None else threads,
                    solver=self.solver, exact_zeros=self.exact_zeros, sparse=self.sparse)

    def _data_or_raise(self, criterion, what):
        if self._data is None:
            raise ValueError('criterion="%s" refits on %s and needs a path fitted to data '
                             'matrices, not covariances' % (criterion, what))
        return self._data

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
                                  covariance="precomputed" if self._data is None else None,
                                  threads=self.threads)
        if self.sparse:
            omega, omega_l1 = list(self.precision_[at]), list(self.precision_all_ones_[at])
            parts = (omega, [_sparse.block_inverse(m) for m in omega], omega_l1,
                     [_sparse.block_inverse(m) for m in omega_l1])
        else:
            parts = (self.precision_[at], self.covariance_[at], self.precision_all_ones_[at],
                     self.covariance_all_ones_[at])
        est._store(parts, self._prep, None, self.n_iter_[at], self._labels)
        return est

    def __getitem__(self, key):
        if isinstance(key, tuple):
            return self.point(*key)
        return self.point(key)

    def __repr__(self):
        return "<vorn.Path: %d x %d x %d grid, %d groups, %d variables>" % (
            len(self.lambda1), len(self.lambda2), len(self.tau), self._prep.L, self._prep.p)


def path(Xs, lambda1=None, lambda2=None, nlambda1=10, nlambda2=5, lambda_min_ratio=0.1,
         tau=np.inf, pairs="complete", weights="equal", covariance=False, max_pass=None,
         start=None, tol=1e-5, edge_tol=1e-5, standardize=False, split=None, threads=None,
         progress=None, y=None, solver="auto", exact_zeros=True, sparse=None):
    """Fits over the grid lambda1 x lambda2, each grid point warm-started from
    the previous one's all-ones fit (a row's first from the first of the row
    before); with several tau levels each grid
    point's all-ones fit is shared by the levels (it does not depend on tau)
    and its truncation passes run once per level, all in one native call.
    Without lambda1 (lambda2) a grid of nlambda1 (nlambda2) levels from
    lambda1_max (lambda2_max) down to lambda_min_ratio times it, evenly
    spaced on the log scale; on data input that default lambda1 grid stops
    before the first row with a fit of more edges than the data can support
    (supported_edges; the first row is always kept). A path stored sparse
    fits such a row only up to that fit; once a fit of a row has more than
    half that many edges, it fits the next row's last point (its densest)
    first, warm-started from a fit of the row before, and ends the grid there,
    without the row's other points, when that fit is above the cap.
    Where the default grid ends: on a sparse split path
    of data, when the screening at its smallest levels joins more than
    MAX_COMPONENT variables in one component (by default 500 when p > 2000
    and no cap at or below; each component is fitted as one dense block),
    its nlambda1 levels run instead from the same top down to just above
    the smallest level at which no component is that large (found from the
    screened entries), with a warning. split
    (None: whenever exact) fits every grid point as a block split;
    max_pass None is the library's limit on truncation passes. progress:
    None, True (a tqdm bar when tqdm is installed) or a callable progress(done, total,
    what) called after every grid point. The groups come as in
    JointGraphicalLasso.fit: a list (dict) of matrices, or one data matrix
    Xs with the group label of each row in y. solver and exact_zeros: as in
    JointGraphicalLasso; with exact_zeros (the default) every grid point is
    the fit JointGraphicalLasso makes at its levels started from the point
    before it (solves to tol, exact zeros in every returned matrix and in
    the warm starts), without it the exported path's iterates (solver
    "general" then, whatever solver says). sparse: True stores every
    point's precision matrices sparse and keeps no covariances (see Path).
    A sparse split path of data without start is fitted from the data,
    never forming a p x p matrix (screened once in tiles, one grid point per
    native call from its component blocks; the dense path's points to
    rounding; sample_covariance then gives each group's entries on request
    instead of matrices); any other sparse path is fitted one lambda1 row
    per native call from the covariances, so that only one row's dense
    matrices exist at a time, its points those of the dense path bit for
    bit. None: sparse when p > 2000 or, from p = 100 on, the dense
    stacks of the grid would take more than 1 GiB, and scipy is installed."""
    Xs, labels = _data.as_groups(Xs, y)
    precomputed = ck.check_flag(covariance, "covariance")
    prep = _Prepared(Xs, pairs, weights, covariance, tol, edge_tol, standardize=standardize,
                     covariances=False)
    taus, scalar_tau = ck.check_tau_grid(tau)
    max_pass = (_fit.CONVENTIONS["max_pass"] if max_pass is None
                else ck.check_count(max_pass, "max_pass", 0))
    # The identity start is formed only for the covariance routes (L dense
    # p x p stacks); a given start is checked at once.
    omega0 = sigma0 = None
    if start is not None:
        omega0, sigma0 = ck.check_start(start, prep.p, prep.L)
    threads = check_threads(threads)
    split = ck.check_split(split, prep.pairs, prep.L, float(np.min(taus)))
    # A sparse split path of data from the identity start never forms a
    # p x p matrix: the data screened once in tiles, every grid point fitted
    # block by block from the data's columns.
    lambda1, lambda2, default_lambda1, sparse = _path_levels(
        prep, lambda1, lambda2, nlambda1, nlambda2, lambda_min_ratio, len(taus), sparse,
        lambda s: prep.complete(s and split and not precomputed and start is None, threads),
        threads)
    if omega0 is None and not prep.from_data:
        omega0, sigma0 = ck.check_start(None, prep.p, prep.L)
    _fit.warn_unpenalised(prep.groups.n, prep.p, prep.groups.names, float(np.min(lambda1)))
    max_edges = _edge_budget(prep, default_lambda1)
    exact_zeros = ck.check_flag(exact_zeros, "exact_zeros")
    solver = ck.check_solver(solver) if exact_zeros else "general"
    native = dict(tol=prep.tol, max_pass=max_pass, split=split, threads=threads,
                  edge_tol=prep.edge_tol, solver=solver, exact_zeros=exact_zeros)
    out = Path()
    with _fit.Progress(progress, len(lambda1) * len(lambda2), "grid point") as bar:
        if prep.from_data:
            lambda1, rows, done, moments = _data_rows(
                prep, lambda1, lambda2, taus, max_edges, bar, native,
                float(lambda_min_ratio) if default_lambda1 else None)
            reports = [[r for row in rows for r in row["reports"][t]]
                       for t in range(len(taus))]
        elif sparse:
            rows, done = _sparse_rows(prep, omega0, sigma0, lambda1, lambda2, taus, max_edges,
                                      bar.native(), native)
            reports = [[r for row in rows for r in row["reports"][t]]
                       for t in range(len(taus))]
        else:
            parts, reports, done = _fit.native_path(
                prep.groups.covs, omega0, sigma0, lambda1, lambda2, taus, prep.pairs,
                prep.weights, prep.tol, max_pass, split, threads, max_edges, prep.edge_tol,
                progress=bar.native(), solver=solver, exact_zeros=exact_zeros)
    lambda1 = _rows_kept(lambda1, len(lambda2), done, max_edges)
    _warn_limits(reports, lambda1, lambda2, max_pass)
    if sparse:
        out._store_rows(prep, rows, lambda1, lambda2, taus, scalar_tau)
        if prep.from_data:
            out.sample_covariance = moments
    else:
        out._store(prep, parts, reports, lambda1, lambda2, taus, scalar_tau)
    out.sparse = sparse
    out.split, out.threads, out.max_pass = split, threads, max_pass
    out.solver, out.exact_zeros = solver, exact_zeros
    out._labels, out._weights_arg = labels, weights
    out._data = None if ck.check_flag(covariance, "covariance") else _data.matrices(Xs)
    return out


def _sparse_rows(prep, omega0, sigma0, lambda1, lambda2, taus, max_edges, progress, native):
    """A path fitted one lambda1 row per native call, each row's points
    stored sparse as soon as it returns: row a starts from the all-ones fit
    of row a - 1's first point, as the grid in one call starts it, so the
    points are the same. Returns the whole rows fitted (final[t][b] and
    ones[b]: lists of L CSC matrices; reports[t][b]; edges[t][b]) and the
    number of points of the first level the grid counts as fitted: with
    max_edges it stops after the first row when that has a point above it,
    or at the first point above it in a later row (0: never); near the
    cap a row's densest point is fitted first, alone, and the grid ends
    before the row when it is above."""
    N1, N2, NT = len(lambda1), len(lambda2), len(taus)
    rows, done = [], N1 * N2
    last = None  # the all-ones fit of the row before's last point

    def call(a, levels, taus_here, start, edges, hook):
        return _fit.native_path(
            prep.groups.covs, start[0], start[1], lambda1[a:a + 1], levels, taus_here,
            prep.pairs, prep.weights, native["tol"], native["max_pass"], native["split"],
            native["threads"], edges, native["edge_tol"], progress=hook,
            solver=native["solver"], exact_zeros=native["exact_zeros"],
            whole_first_row=False)

    def probe_over(a):
        # Row a's last point, its densest, at the first tau level from the
        # all-ones fit of the row before's last point: the problem the chain
        # would solve there, reached without the row's other points.
        (omega, _, _, _), _, _ = call(a, lambda2[N2 - 1:], taus[:1], last, 0.0, None)
        return sum(len(_sparse.edges(m, prep.edge_tol))
                   for m in _sparse.sparse_lists(omega[0, 0, 0], None)[0]) > max_edges

    for a in range(N1):
        # Near the cap (a fit of the row before above half of it) the row's
        # densest point is tried first: when it is above the cap the grid
        # ends before the row, without the row's dearest fits.
        if (a > 0 and max_edges > 0 and N2 > 1 and max(rows[-1]["edges"][0]) > max_edges / 2
                and probe_over(a)):
            done = a * N2 + 1
            break
        last = None
        hook = None
        if progress is not None:
            def hook(kind, index, total, change, a=a):
                progress(kind, a * N2 + index, N1 * N2, change)
        # A row after the first stops at its first point above the cap (the
        # first row is fitted whole, its stop counted by _add_row).
        (omega, sigma, omega_l1, sigma_l1), reports, fitted = call(
            a, lambda2, taus, (omega0, sigma0), max_edges if a > 0 else 0.0, hook)
        if fitted < N2:
            done = a * N2 + fitted
            break
        omega0, sigma0 = omega_l1[0, 0].copy(), sigma_l1[0, 0].copy()
        if max_edges > 0 and N2 > 1:
            last = omega_l1[0, N2 - 1].copy(), sigma_l1[0, N2 - 1].copy()
        final = [[_sparse.sparse_lists(omega[t, 0, b], None)[0] for b in range(N2)]
                 for t in range(NT)]
        ones = [_sparse.sparse_lists(omega_l1[0, b], None)[0] for b in range(N2)]
        del omega, sigma, omega_l1, sigma_l1  # before the next row's call
        over = _add_row(rows, final, ones, [reports[t][:N2] for t in range(NT)], a,
                        max_edges, prep.edge_tol)
        if over is not None:
            done = over
            break
    return rows, done


def _add_row(rows, final, ones, reports, a, max_edges, edge_tol):
    """Appends row a (final[t][b], ones[b], reports[t][b]) with its edges
    per point to rows. Returns None, or, when a point at the first level
    has more than max_edges edges (max_edges > 0), the number of points the
    grid counts as fitted: the whole first row, or a later row up to that
    point."""
    N2 = len(ones)
    edges = [[sum(len(_sparse.edges(m, edge_tol)) for m in row) for row in level]
             for level in final]
    rows.append({"final": final, "ones": ones, "edges": edges, "reports": reports})
    over = [b for b in range(N2) if max_edges > 0 and edges[0][b] > max_edges]
    if not over:
        return None
    return N2 if a == 0 else a * N2 + over[0] + 1


def _path_levels(prep, lambda1, lambda2, nlambda1, nlambda2, lambda_min_ratio, ntau=1,
                 sparse=False, complete=None, threads=1):
    """The lambda1 and lambda2 grids of a path (the given ones checked, or the
    default log grids), whether lambda1 is the default, and whether the
    path is stored sparse (check_sparse on its final and all-ones stacks;
    then each native call fits one lambda1 row). complete(sparse), when
    given, finishes prep's groups once that is known (as covariances or as
    data); a default grid of data groups comes from the largest entries
    found in tiles of the data. The sizes are checked before a default grid
    is formed."""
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
    sparse = _sparse.check_sparse(sparse, prep.p, 2 * (ntau + 1) * n1 * n2 * prep.L)
    if complete is not None:
        complete(sparse)
    default_lambda1 = lambda1 is None
    if prep.from_data:
        if lambda1 is None or lambda2 is None:
            top = _data_levels(prep, threads)
            if lambda1 is None:
                lambda1 = log_grid(2 * top[0], n1, r)
            if lambda2 is None:
                lambda2 = log_grid(top[1] if prep.M > 0 else 0.0, n2, r)
        return (np.ascontiguousarray(lambda1), np.ascontiguousarray(lambda2),
                default_lambda1, sparse)
    ck.check_fit_sizes(prep.p, prep.L, prep.M, ngrid=(1 if sparse else n1) * n2, nlambda2=n2)
    if lambda1 is None:
        lambda1 = log_grid(lambda1_max(prep.groups.covs), n1, r)
    if lambda2 is None:
        lambda2 = log_grid(lambda2_max(prep.groups.covs, prep.weights, prep.pairs), n2, r)
    return (np.ascontiguousarray(lambda1), np.ascontiguousarray(lambda2), default_lambda1,
            sparse)


def _data_screen(prep, lambda1, lambda2, threads, levels, end=None):
    g = prep.groups
    return _core.data_path(g.data, prep.pairs, prep.weights,
                           None if g.factors is None else list(g.factors), lambda1, lambda2,
                           threads, levels, interrupt=getattr(_fit._local, "interrupt", None),
                           end=end)


def _data_levels(prep, threads):
    """max |s_ij| and max |w_a s^a_ij - w_b s^b_ij| over the off-diagonal
    entries, from the data in tiles (the covariance route's lambda1_max / 2
    and lambda2_max)."""
    return _data_screen(prep, math.inf, math.inf, threads, True)[1]


# A default lambda1 grid of a path from data ends no lower than the
# smallest level at which the screening joins at most this many variables
# in one component: each component is fitted as one dense block on one
# thread, its cost growing faster than its size, so that one large
# component outweighs the rest of the grid (as R's vorn.max_component).
# None, the default: 500 above _sparse.SPARSE_P variables and no cap at or
# below it, where the whole problem is at worst one block of a dense fit's
# size and the grid ends by the edge rule alone. A number sets a cap at
# every size.
MAX_COMPONENT = None
DEFAULT_MAX_COMPONENT = 500


def _max_component(p):
    """The component cap of a default grid of p variables (MAX_COMPONENT)."""
    if MAX_COMPONENT is not None:
        return MAX_COMPONENT
    return DEFAULT_MAX_COMPONENT if p > _sparse.SPARSE_P else math.inf


def _capped_grid_end(lambda1, ratio, p):
    """What the screening of a default lambda1 grid needs to hold only the
    entries _component_capped_grid can use: (top, ratio, cap), or None when
    the grid is not capped."""
    cap = _max_component(p)
    if len(lambda1) < 2 or lambda1[0] == 0 or math.isinf(cap):
        return None
    return (float(lambda1[0]), float(ratio), float(cap))


def _component_capped_grid(holder, lambda1, lambda2, ratio, p):
    """The default lambda1 grid (log-spaced from lambda1_max down to ratio
    times it) of the path from data screened in holder, or, when its
    smallest level joins more than MAX_COMPONENT variables (by default 500
    when p > 2000, no cap otherwise) in one component at lambda2 (the
    grid's smallest: components only split as the levels grow), as many levels from the same top down to just above the smallest
    level at which none does, with a warning."""
    N1, top, cap = len(lambda1), float(lambda1[0]), _max_component(p)
    if N1 < 2 or top == 0 or math.isinf(cap):
        return lambda1
    end = holder.lowest_ratio(top, lambda2, cap, ratio)
    if end < 0:
        raise MemoryError("the library could not obtain memory for the path")
    if end == ratio:
        return lambda1
    # The largest component at the old end, as the placement found it.
    largest = holder.largest_component(float(lambda1[-1]), lambda2)
    if largest < 0:
        raise MemoryError("the library could not obtain memory for the path")
    capped = np.ascontiguousarray(log_grid(top, N1, end))
    warnings.warn("vorn.path: the default lambda1 grid ends at lambda1 = %.4g instead of %.4g "
                  "(lambda_min_ratio %.4g): the screening at lambda1 = %.4g, lambda2 = %.4g "
                  "joins %d variables in one component, each fitted as a dense block (at "
                  "most %g, vorn._estimator.MAX_COMPONENT); give lambda1 to fit smaller "
                  "levels anyway"
                  % (capped[-1], lambda1[-1], end, lambda1[-1], lambda2, largest, cap),
                  UserWarning, stacklevel=4)
    return capped


def _data_rows(prep, lambda1, lambda2, taus, max_edges, bar, native, ratio):
    """A path from data: the first row point by point, the later rows in
    one native call, each point stored sparse. The data are screened once
    at the grid's smallest levels; a point starts from the point before it
    in its row, a row's first from the row before's first (the grid's warm
    starts). With ratio (a default lambda1 grid's lambda_min_ratio) that
    grid ends where _component_capped_grid places it. With max_edges the
    first row is fitted whole and a later one up to its first point above
    max_edges; near the cap a row's densest point is fitted first, alone,
    and the grid ends before the row when it is above. Returns the lambda1
    levels, the whole rows fitted and the number of points the grid counts
    as fitted (as _sparse_rows), and the groups' covariance entries for the
    criteria (one DataMoments per group)."""
    sp = _sparse._scipy_sparse()
    N1, N2, NT = len(lambda1), len(lambda2), len(taus)
    p, threads = prep.p, native["threads"]
    # A default grid's screening holds only the entries its placed end can need.
    bound = None if ratio is None else _capped_grid_end(lambda1, ratio, p)
    holder, _ = _data_screen(prep, float(np.min(lambda1)), float(np.min(lambda2)), threads,
                             False, bound)
    prep.groups.data = None  # the holder keeps the centred columns
    if ratio is not None:
        end = lambda1[-1]
        lambda1 = _component_capped_grid(holder, lambda1, float(np.min(lambda2)), ratio, p)
        if lambda1[-1] != end:
            # The grid ends above the screening: the pairs that pass at none
            # of its levels are dropped.
            holder.keep_entries(float(lambda1[-1]), float(np.min(lambda2)))
    exact = native["exact_zeros"]
    tau_arr = np.ascontiguousarray(taus, dtype=np.float64)
    interrupt = getattr(_fit._local, "interrupt", None)

    def csc(part):
        return [sp.csc_matrix(tuple(c), shape=(p, p)) for c in part]

    def fit(a, b, levels, start, row_first):
        return holder.fit_point(float(lambda1[a]), float(lambda2[b]), levels, prep.tol,
                                native["max_pass"], threads,
                                prep.edge_tol if exact else -1.0, exact,
                                exact and native["solver"] == "auto", start, row_first,
                                interrupt=interrupt)

    def over_cap(omega):
        return sum(len(_sparse.edges(m, prep.edge_tol)) for m in omega) > max_edges

    def probe_over(out):
        # Row a's last point, its densest, fitted at the first tau level
        # from the all-ones fit of the row before's first point (so that it
        # can run beside the row before's chain) without the row's other
        # points. Not a row's first point, so the row's own first point
        # still starts from the row before's first and the chain's fits do
        # not depend on whether this ran.
        return over_cap(csc(out["omega"][0]))

    # Rows 2 .. N1 in one native call, in grid order: before each row after
    # the second its probe, then its points, its first from the row before's
    # first and each later one from the one before it. The call fits a row's
    # chain beside the row before's and ends the grid where the loop below
    # would; the kept fits are the ones point by point. The probe of row a
    # counts only when row a - 1 is near the cap, and starts before that is
    # known once a fit of rows a - 2 and a - 1 has more than an eighth of the
    # cap (the points after it then wait for it).
    probing = max_edges > 0 and N2 > 1
    per = N2 + probing

    def first(a):
        return (a - 1) * per

    def batch():
        specs = []
        for a in range(1, N1):
            if a > 1 and probing:
                specs.append((a, N2 - 1, first(a - 1), False, first(a - 1), first(a - 1) + N2,
                              first(max(a - 2, 1)), first(a - 1) + N2))
            for b in range(N2):
                start = (first(a - 1) if a > 1 else -2) if b == 0 else first(a) + b - 1
                specs.append((a, b, start, True, 0, 0, 0, 0))
        col = list(zip(*specs))
        ints = [np.asarray(c, dtype=np.int64) for c in col[4:]]
        l1 = np.asarray(lambda1, dtype=np.float64)[list(col[0])]
        l2 = np.asarray(lambda2, dtype=np.float64)[list(col[1])]
        return holder.fit_batch(np.ascontiguousarray(l1), np.ascontiguousarray(l2),
                                np.asarray(col[2], dtype=np.int64),
                                np.asarray(col[3], dtype=bool), *ints, tau_arr, prep.tol,
                                native["max_pass"], threads,
                                prep.edge_tol if exact else -1.0, prep.edge_tol,
                                float(max_edges), exact,
                                exact and native["solver"] == "auto",
                                progress=tell if bar.active() else None, interrupt=interrupt)

    # The batch tells of each kept point once it and every item before it
    # are finished, in grid order (index: the batch's points so far); the
    # loop below steps the bar only past the points told.
    told = [0]

    def tell(kind, index, total, change):
        if kind != _fit.GRID_POINT_EVENT:
            return
        while told[0] < index:
            told[0] += 1
            bar.step()

    items = None

    def item(i):
        out, items[i] = items[i], None
        if "error" in out:
            raise out["error"]
        if out["state"] != 1:
            raise MemoryError("the library could not obtain memory for the path")
        return out

    rows, done = [], N1 * N2
    for a in range(N1):
        # Near the cap (a fit of the row before above half of it) the row's
        # densest point is fitted first: when it is above the cap the grid
        # ends before the row, without the row's dearest fits. Row 2's
        # probe is fitted alone, before the batch.
        near = a > 0 and probing and max(rows[-1]["edges"][0]) > max_edges / 2
        if near and a == 1 and probe_over(fit(a, N2 - 1, tau_arr[:1], 2, False)):
            done = a * N2 + 1
            break
        if a == 1:
            items = batch()
        if near and a > 1 and probe_over(item(first(a) - 1)):
            done = a * N2 + 1
            break
        final = [[None] * N2 for _ in range(NT)]
        ones, reports = [None] * N2, [[None] * N2 for _ in range(NT)]
        cut = None
        for b in range(N2):
            out = (item(first(a) + b) if a > 0
                   else fit(a, b, tau_arr, 1 if b > 0 else 0, b == 0))
            ones[b] = csc(out["omega_l1"])
            for t in range(NT):
                final[t][b] = csc(out["omega"][t])
                reports[t][b] = out["reports"][t]
            if a == 0 or (a - 1) * N2 + b >= told[0]:
                bar.step()
            # A row after the first ends at its first point above the cap:
            # the grid ends there, and the row's denser points are not fitted
            # (at its last point the row is whole, and kept as the dense
            # path keeps it).
            if a > 0 and max_edges > 0 and b < N2 - 1 and over_cap(final[0][b]):
                cut = a * N2 + b + 1
                break
        if cut is not None:
            done = cut
            break
        over = _add_row(rows, final, ones, reports, a, max_edges, prep.edge_tol)
        if over is not None:
            done = over
            break
    items = None
    holder.release()
    return lambda1, rows, done, [_sparse.DataMoments(holder, k, p) for k in range(prep.L)]


def _edge_budget(prep, default_lambda1):
    """The default grid stops once a fit has more edges than the data can
    support (supported_edges; data input only); 0: never."""
    n = prep.groups.n
    return supported_edges(n, prep.p, prep.M) if default_lambda1 and n is not None else 0.0


def supported_edges(n, p, npair=0):
    """Edges that groups of n observations of p variables can support,
    summed over the groups. The lasso recovers the d neighbours of a
    variable among the other p - 1 from n observations only when
    n > 2 d log(p - 1 - d), the sharp threshold of Wainwright (2009, IEEE
    Trans. Inf. Theory 55, 2183-2202); n observations support neighbourhoods
    of at most d_n variables, the largest d up to which that holds, and
    p d_n / 2 edges per graph. With fused pairs d_n is taken at the
    observations of all groups (a shared neighbourhood is estimated from
    all of them): counted per group, the bound cut seeded grids before the
    points BIC, cross-validation and StARS chose on them. At least half an
    edge."""
    n = np.asarray(n, dtype=float)

    def neighbours(nk):
        d = np.arange(1, max(p - 1, 0) + 1, dtype=float)
        over = np.nonzero(2 * d * np.log(np.maximum(p - 1 - d, 1)) > nk)[0]
        return float(over[0]) if len(over) else float(p - 1)

    per_graph = ([neighbours(n.sum())] * len(n) if npair > 0
                 else [neighbours(nk) for nk in n])
    return max(sum(p * d / 2 for d in per_graph), 0.5)


def _rows_kept(lambda1, N2, done, max_edges):
    """The lambda1 levels whose rows were fitted: all of them, or the whole
    rows before the one holding the first fit above the edge budget (the
    first row is always whole), with a warning."""
    N1 = len(lambda1)
    if done >= N1 * N2:
        return lambda1
    kept = max(1, (done - 1) // N2)
    at = min(kept + 1, N1)
    warnings.warn("vorn.path: stopped the grid after lambda1 = %.4g (%d of %d levels): the "
                  "fit at lambda1 = %.4g has more than %g edges, more than the data can "
                  "support (see supported_edges); give lambda1 to fit smaller levels "
                  "anyway"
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
           standardize=False, y=None):
    """Which variable pairs may have a nonzero entry in some group of the fit at
    (lambda1, lambda2), from the covariances alone, and the connected
    components of those pairs. rule: "subset" (subset-sum) or "sorted"
    (sorted-mean). The groups come as in JointGraphicalLasso.fit."""
    Xs, _ = _data.as_groups(Xs, y)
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
    definite; then the matrix is used as computed). omega may be a list of
    scipy sparse matrices (log det then taken block by block)."""
    if isinstance(omega, list) and omega and _sparse.is_sparse(omega[0]):
        return _sparse.gaussian_loglik(omega, covs, n, edge_tol)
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
    times the largest diagonal entry of the next smaller one counts once.
    omega: a stack, or a list of scipy sparse matrices."""
    if isinstance(omega, list) and omega and _sparse.is_sparse(omega[0]):
        return _sparse.distinct_params(omega, fused_tol, edge_tol)
    scale = max(float(np.max(np.abs(np.diag(m)))) for m in omega)
    p = omega.shape[1]
    iu = np.triu_indices(p, 1)
    vals = np.concatenate([m[iu] for m in omega])
    pos = np.tile(np.arange(len(iu[0])), len(omega))
    keep = np.concatenate([edge_pattern(m, edge_tol)[iu] for m in omega])
    return _sparse.count_distinct(vals[keep], pos[keep], fused_tol * scale)


def pairs_differing(omega, pairs, fused_tol):
    """Per fused pair, the off-diagonal entries (i < j) where the two groups
    differ by more than fused_tol times the largest diagonal entry of both."""
    if isinstance(omega, list) and omega and _sparse.is_sparse(omega[0]):
        return _sparse.pairs_differing(omega, pairs, fused_tol)
    iu = np.triu_indices(omega.shape[1], 1)
    out = []
    for a, b in pairs:
        d = np.abs(omega[a] - omega[b])[iu]
        scale = max(np.max(np.abs(np.diag(omega[a]))), np.max(np.abs(np.diag(omega[b]))))
        out.append(int(np.sum(d > fused_tol * scale)))
    return out


# Criteria within this relative distance of the smallest count as tied.
TIE_TOL = 1e-8


CRITERIA = ("ebic", "bic", "aic", "cv", "stars")
# The name that opens the warning about a choice at an end of the grid.
CRITERION_NAMES = {"cv": "Cross-validation", "stars": "StARS"}


def select(path, criterion="ebic", gamma=0.5, n=None, fused_tol=1e-6, folds=5,
           subsamples=20, beta=0.05, size=None, random_state=None, n_jobs=None,
           progress=None):
    """The grid point of a path that a criterion chooses, returned as a fitted
    JointGraphicalLasso with the criterion in selection_.

    Information criteria: -2 loglik + c df, with c = 2 ("aic"), log N
    ("bic") or log N + 4 gamma log p ("ebic"), N the total sample size, df
    the distinct nonzero parameters, loglik counting only the edges.
    "cv": -2 times the held-out log-likelihood summed over `folds` folds of
    every group (each group's rows dealt into folds as evenly as the sizes
    allow, at random), the path refitted on the other folds and scored on
    each (JointGraphicalLasso.score). For these, of the points whose values
    tie with the smallest (within 1e-8 relative) the sparsest is chosen:
    fewest df, then fewest edges, then the larger lambda1, lambda2 and tau,
    then grid order.
    "stars": StARS over `subsamples` subsamples (size: per group
    floor(10 sqrt(n)) when n > 144, else floor(0.8 n)); the least penalised
    point before the running maximum of the edge instability exceeds beta.

    cv and stars refit on data drawn with numpy's generator from
    random_state (not R's random numbers: the same seed gives the same draws,
    and the same result, for any n_jobs and joblib backend), n_jobs refits at
    a time through joblib (threads by default; None: one, or the enclosing
    joblib.parallel_backend block's count; -1: every core); progress as in vorn.path, per fold or subsample. A
    choice at an end of the grid where levels beyond it could give another
    fit is warned about. numpy's BLAS runs on one thread meanwhile (the
    scores then have the same bits on any machine)."""
    with _fit.one_blas_thread:
        return _select(path, criterion, gamma, n, fused_tol, folds, subsamples, beta, size,
                       random_state, n_jobs, progress)


def _select(path, criterion, gamma, n, fused_tol, folds, subsamples, beta, size,
            random_state, n_jobs, progress):
    if not isinstance(path, Path):
        raise TypeError("path must be a vorn.Path (got %s)" % ck.describe(path))
    if not isinstance(criterion, str):
        raise TypeError("criterion must be one of %s" % ", ".join('"%s"' % c for c in CRITERIA))
    if criterion not in CRITERIA:
        raise ValueError("criterion must be one of %s (got %r)"
                         % (", ".join('"%s"' % c for c in CRITERIA), criterion))
    gamma = ck.check_nonneg(gamma, "gamma")
    fused_tol = ck.check_nonneg(fused_tol, "fused_tol")
    points, at = _grid_points(path)
    df = np.array([distinct_params(path.precision_[g], fused_tol, path.edge_tol) for g in at])
    settings, extra, best = {}, {}, None
    if criterion in ("cv", "stars"):
        jobs = _resample.check_jobs(n_jobs)
        rng = np.random.default_rng(random_state)
    if criterion == "cv":
        heldout, settings["folds"] = _resample.cross_validation(path, at, folds, rng, jobs,
                                                                progress)
        values, loglik = -2 * heldout, heldout
    else:
        nk = _sample_sizes(path, n)
        loglik = np.array([gaussian_loglik(path.precision_[g], path.sample_covariance, nk,
                                           path.edge_tol) for g in at])
    if criterion == "stars":
        order = np.array(sorted(range(len(points)), key=lambda g: (
            -path.lambda1[points[g][0]], -path.lambda2[points[g][1]], -path.tau[points[g][2]],
            g)))
        (values, best, settings["subsamples"], settings["beta"], settings["size"],
         instability, frequency) = _resample.stability(path, at, order, subsamples, beta, size,
                                                       rng, jobs, progress)
        extra = {"instability": instability, "order": order, "frequency": frequency}
    elif criterion in ("ebic", "bic", "aic"):
        N = float(np.sum(nk))
        per_df = {"aic": 2.0, "bic": math.log(N),
                  "ebic": math.log(N) + 4 * gamma * math.log(path._prep.p)}[criterion]
        values = -2 * loglik + per_df * df
    if best is None:
        best = _sparsest_best(path, points, at, values, df)
    i, j, t = points[best]
    fit = path.point(i, j, t)
    ends = _grid_ends(path, fit, i, j, t, fused_tol)
    if ends:
        warnings.warn("%s chose %s of the grid; extend the grid"
                      % (CRITERION_NAMES.get(criterion, criterion.upper()), " and ".join(ends)),
                      UserWarning, stacklevel=3)
    N1, N2, NT = len(path.lambda1), len(path.lambda2), len(path.tau)

    def grid(v):
        a = np.asarray(v).reshape(NT, N1, N2)
        return a[0] if path._scalar_tau else np.moveaxis(a, 0, 2)

    if "instability" in extra:
        extra["instability"] = grid(extra["instability"])
    fit.selection_ = {"criterion": criterion, "gamma": gamma if criterion == "ebic" else None,
                      "values": grid(values), "loglik": grid(loglik), "df": grid(df),
                      "index": (i, j) if path._scalar_tau else (i, j, t),
                      "lambda1": path.lambda1, "lambda2": path.lambda2, "tau": path.tau,
                      "ends": ends, **settings, **extra}
    return fit


def _grid_points(path):
    """The grid points (i, j, t) in R's order (tau outer, then lambda1, then
    lambda2) and their indices into the path's arrays."""
    N1, N2, NT = len(path.lambda1), len(path.lambda2), len(path.tau)
    points = [(i, j, t) for t in range(NT) for i in range(N1) for j in range(N2)]
    return points, [(i, j) if path._scalar_tau else (i, j, t) for i, j, t in points]


def _sample_sizes(path, n):
    """The path's sample sizes, or for a path fitted to covariances n."""
    if path.n_samples is not None:
        return path.n_samples
    if n is None:
        raise ValueError("the path was fitted to covariances; give the sample sizes in "
                         "n (one per group)")
    try:
        a = np.asarray(n)
    except Exception:
        a = None
    if a is None or a.dtype.kind not in "iuf" or a.ndim != 1:
        raise TypeError("n must be a sequence of sample sizes, one per group")
    if a.size != path._prep.L or not np.all(np.isfinite(a)) or np.any(a <= 0):
        raise ValueError("n must hold one positive sample size per group (%d expected)"
                         % path._prep.L)
    return a.astype(np.float64)


def _sparsest_best(path, points, at, values, df):
    """Of the points whose values tie with the smallest finite one, the
    sparsest: fewest df, then fewest edges, then the larger lambda1,
    lambda2 and tau, then grid order."""
    ok = np.flatnonzero(np.isfinite(values))
    if ok.size == 0:
        raise FloatingPointError("the criterion is not finite at any grid point")
    low = np.min(values[ok])
    tied = set(ok[values[ok] <= low + TIE_TOL * max(1.0, abs(low))].tolist())
    edges = [int(path.edges[g]) for g in at]
    order = sorted(range(len(points)), key=lambda g: (
        df[g], edges[g], -path.lambda1[points[g][0]], -path.lambda2[points[g][1]],
        -path.tau[points[g][2]], g))
    return next(g for g in order if g in tied)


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
        if end == "largest" and (_sparse.same(fit.precision_, fit.precision_all_ones_)
                                 if isinstance(fit.precision_, list) else
                                 np.array_equal(fit.precision_, fit.precision_all_ones_)):
            continue
        ends.append("the %s tau" % end)
    return ends
