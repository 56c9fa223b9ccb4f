"""Fits against an independent solver and the optimality conditions, the
scikit-learn parameter protocol, split against unsplit, paths and selection."""
import numpy as np
import pytest

import vorn


def chain_data(p, n, seed, groups=1, extra=0.0):
    rng = np.random.default_rng(seed)
    xs = []
    for k in range(groups):
        om = np.eye(p)
        for i in range(p - 1):
            om[i, i + 1] = om[i + 1, i] = 0.4
        if k == 1 and extra:
            om[0, p - 1] = om[p - 1, 0] = extra
        xs.append(rng.standard_normal((n, p)) @ np.linalg.cholesky(np.linalg.inv(om)).T)
    return xs


def kkt_violation(omega, sigma, s, weights, lambda1):
    """Largest violation of the optimality conditions of one graph without
    fusion: w (s_ij - sigma_ij) + lambda1/2 w sign(omega_ij) = 0 off the
    diagonal where omega_ij != 0, |w (s_ij - sigma_ij)| <= lambda1/2 w where
    it is 0; sigma_ii = s_ii."""
    g = s - sigma
    off = ~np.eye(s.shape[0], dtype=bool)
    nz = off & (omega != 0)
    z = off & (omega == 0)
    v = [np.max(np.abs(np.diag(g)))]
    if nz.any():
        v.append(np.max(np.abs(g[nz] + lambda1 / 2 * np.sign(omega[nz]))))
    if z.any():
        v.append(np.max(np.abs(g[z])) - lambda1 / 2)
    return max(v)


@pytest.mark.parametrize("p,lambda1", [(8, 0.3), (20, 0.15)])
def test_one_graph_equals_scikit_learn(p, lambda1):
    from sklearn.covariance import graphical_lasso

    x = chain_data(p, 200, seed=p)
    est = vorn.JointGraphicalLasso(lambda1, 0.0, tol=1e-12).fit(x)
    s = est.sample_covariance_[0]
    cov, prec = graphical_lasso(s, alpha=lambda1 / 2, tol=1e-12, enet_tol=1e-12,
                                max_iter=1000)
    assert np.max(np.abs(est.precision_[0] - prec)) < 1e-7
    assert np.max(np.abs(est.covariance_[0] - cov)) < 1e-7
    assert kkt_violation(est.precision_[0], est.covariance_[0], s, 1.0, lambda1) < 1e-8
    # The scaling matters: at alpha = lambda1 the fit is clearly different.
    _, other = graphical_lasso(s, alpha=lambda1, tol=1e-12, enet_tol=1e-12, max_iter=1000)
    assert np.max(np.abs(est.precision_[0] - other)) > 1e-2
    # No penalty is truncated with tau = inf: the final fit is the all-ones fit.
    assert np.array_equal(est.precision_, est.precision_all_ones_)
    np.testing.assert_allclose(est.precision_[0] @ est.covariance_[0], np.eye(p), atol=1e-10)


def test_sklearn_clone_and_params():
    from sklearn.base import clone

    est = vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05, pairs="chain", weights=[1, 2])
    c = clone(est)
    assert c is not est and c.get_params() == est.get_params()
    c.set_params(lambda1=0.5, split=False)
    assert c.lambda1 == 0.5 and c.split is False and est.lambda1 == 0.2
    with pytest.raises(ValueError, match="lambda3"):
        c.set_params(lambda3=1)
    assert "lambda1=0.2" in repr(est)


def test_inputs_are_never_modified():
    xs = chain_data(6, 40, seed=3, groups=2)
    before = [x.copy() for x in xs]
    start = {"omega": np.stack([np.eye(6) * 2] * 2)}
    start_before = start["omega"].copy()
    est = vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05).fit(xs, start=start)
    vorn.path(xs, nlambda1=2, nlambda2=2, tau=0.05, start=est)
    vorn.screen(xs, 0.2, 0.1)
    covs = list(est.sample_covariance_)
    covs_before = [c.copy() for c in covs]
    vorn.JointGraphicalLasso(0.2, 0.1).fit(covs, covariance=True)
    for a, b in zip(xs + covs + [start["omega"]], before + covs_before + [start_before]):
        assert np.array_equal(a, b)
    # Fortran-ordered and integer input give the same fit as C-ordered floats.
    f = vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05).fit([np.asfortranarray(x) for x in xs])
    assert np.array_equal(f.precision_, vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05).fit(xs).precision_)


def test_split_agrees_with_unsplit_fit():
    # Two independent blocks of five variables and one lone variable.
    rng = np.random.default_rng(5)
    xs = []
    for k in range(3):
        a = chain_data(5, 300, seed=10 + k)[0]
        b = chain_data(5, 300, seed=20 + k)[0]
        xs.append(np.hstack([a, b, rng.standard_normal((300, 1))]))
    kw = dict(tau=0.1, tol=1e-9)
    split = vorn.JointGraphicalLasso(0.3, 0.1, **kw).fit(xs)
    whole = vorn.JointGraphicalLasso(0.3, 0.1, split=False, **kw).fit(xs)
    comp = split.components_
    assert comp is not None and comp.max() >= 2 and whole.components_ is None
    np.testing.assert_array_equal(comp, vorn.screen(xs, 0.3, 0.1).components)
    for name in ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_"):
        np.testing.assert_allclose(getattr(split, name), getattr(whole, name), atol=1e-6)
    cross = comp[:, None] != comp[None, :]
    assert np.all(split.precision_[:, cross] == 0)
    lone = 10
    assert np.array_equal(split.precision_[:, lone, lone], 1 / split.sample_covariance_[:, lone, lone])


def test_fusion_ties_groups_together():
    xs = chain_data(6, 100, seed=8, groups=2, extra=0.3)
    free = vorn.JointGraphicalLasso(0.1, 0.0).fit(xs)
    fused = vorn.JointGraphicalLasso(0.1, 10.0).fit(xs)
    off = ~np.eye(6, dtype=bool)
    d_free = np.max(np.abs(free.precision_[0] - free.precision_[1])[off])
    d_fused = np.max(np.abs(fused.precision_[0] - fused.precision_[1])[off])
    assert d_free > 1e-2 and d_fused < 1e-6


@pytest.mark.filterwarnings("ignore:.*extend the grid")
def test_path_points_equal_single_fits_and_selection():
    xs = chain_data(6, 80, seed=4, groups=2, extra=0.3)
    pa = vorn.path(xs, nlambda1=3, nlambda2=2, tau=0.05)
    assert pa.precision_.shape == (3, 2, 2, 6, 6)
    assert pa.lambda1[0] == vorn.lambda1_max(pa.sample_covariance)
    np.testing.assert_allclose(pa.lambda1[-1], 0.1 * pa.lambda1[0], rtol=1e-15)
    # The first grid point starts from the identity, as a single fit does.
    p0 = pa[0, 0]
    single = vorn.JointGraphicalLasso(pa.lambda1[0], pa.lambda2[0], tau=0.05,
                                      split=False).fit(xs)
    assert np.array_equal(p0.precision_, single.precision_)
    # A later point is the single fit started from the point it warm-starts
    # from (the first of the row before, or the point before in its row),
    # bit for bit, with exact zeros where it has no edge.
    for (i, j), (a, b) in (((2, 0), (1, 0)), ((1, 1), (1, 0))):
        warm = vorn.JointGraphicalLasso(pa.lambda1[i], pa.lambda2[j], tau=0.05,
                                        split=pa.split).fit(xs, start=pa[a, b])
        for part in ("precision_", "covariance_", "precision_all_ones_"):
            assert np.array_equal(getattr(pa[i, j], part), getattr(warm, part)), (i, j, part)
    upper = np.triu(np.ones((6, 6), dtype=bool), 1)
    assert np.array_equal((pa.precision_[..., upper] != 0).sum(axis=(-1, -2)), pa.edges)
    # At lambda1_max every off-diagonal entry of the all-ones fit is zero.
    off = ~np.eye(6, dtype=bool)
    assert np.all(pa.precision_all_ones_[0, :, :, off] == 0)
    assert pa.edges[0, 0] == 0 and pa.edges[-1, -1] > 0
    for crit in ("aic", "bic", "ebic"):
        best = vorn.select(pa, crit)
        sel = best.selection_
        assert sel["values"][sel["index"]] == np.min(sel["values"])
        assert best.lambda1 == pa.lambda1[sel["index"][0]]
    # More penalty per parameter never picks a denser point.
    def chosen_df(crit, **kw):
        sel = vorn.select(pa, crit, **kw).selection_
        return sel["df"][sel["index"]]
    assert chosen_df("ebic", gamma=1) <= chosen_df("bic") <= chosen_df("aic")


def test_distinct_params_counts_fused_entries_once():
    om = np.array([np.eye(3), np.eye(3)])
    om[:, 0, 1] = om[:, 1, 0] = 0.2
    om[1, 1, 2] = om[1, 2, 1] = -0.3
    assert vorn.distinct_params(om) == 2
    om[1, 0, 1] = om[1, 1, 0] = 0.25
    assert vorn.distinct_params(om) == 3


def test_screen_components_hold_the_fit_block_diagonal():
    # Entrywise the screening says nothing; across its components every
    # entry of the unsplit fit is zero up to the fused solver's residue.
    rng = np.random.default_rng(9)
    xs = [np.hstack([chain_data(4, 200, seed=30 + k)[0], chain_data(4, 200, seed=40 + k)[0],
                     rng.standard_normal((200, 2))]) for k in range(3)]
    for rule in ("subset", "sorted"):
        s = vorn.screen(xs, 0.3, 0.05, rule=rule)
        assert s.n_components >= 2 and np.array_equal(s.keep, s.keep.T)
        fit = vorn.JointGraphicalLasso(0.3, 0.05, split=False).fit(xs)
        cross = s.components[:, None] != s.components[None, :]
        assert np.max(np.abs(fit.precision_all_ones_[:, cross])) < 1e-6


# At p = 20 the threshold 2 d log(19 - d) passes n between d = 3 (6 log 16
# = 16.6) and d = 4 (8 log 15 = 21.66): 21 observations support 3
# neighbours, 22 support 4 (and 11 support 1: 4 log 17 = 11.3); fused, the
# groups' observations count together.
@pytest.mark.parametrize("n, npair, edges", [
    ([21], 0, 20 * 3 / 2), ([22], 0, 20 * 4 / 2), ([10, 11], 1, 2 * 20 * 3 / 2),
    ([11, 11], 1, 2 * 20 * 4 / 2), ([11, 22], 0, 20 * 1 / 2 + 20 * 4 / 2)])
def test_supported_edges_either_side_of_the_threshold(n, npair, edges):
    assert vorn._estimator.supported_edges(n, 20, npair) == edges


@pytest.mark.filterwarnings("ignore::vorn.ConvergenceWarning")
def test_default_grid_stops_where_the_data_cannot_support_more_edges():
    rng = np.random.default_rng(11)
    xs = [rng.standard_normal((10, 20)) for _ in range(2)]
    # Fused, the 20 observations support d = 3 neighbours (6 log 16 = 16.6,
    # 8 log 15 = 21.7): 30 edges per graph; separately, 10 support d = 1.
    cap = vorn._estimator.supported_edges([10, 10], 20, 1)
    assert cap == 60 and vorn._estimator.supported_edges([10, 10], 20, 0) == 20
    with pytest.warns(UserWarning, match="stopped the grid"):
        pa = vorn.path(xs, nlambda1=10, nlambda2=2, lambda_min_ratio=0.01, tau=[np.inf, 0.05])
    kept = len(pa.lambda1)
    assert 1 <= kept < 10
    assert pa.precision_.shape[:3] == (kept, 2, 2) and pa.edges.shape == (kept, 2, 2)
    # The kept rows stay within the bound at the first tau level; the next
    # row's level has a point above it.
    assert np.all(pa.edges[1:, :, 0] <= cap)
    # The first level left out has a point above it (fitted here from the
    # identity, not warm-started, which moves it only within the tolerance).
    dropped = np.geomspace(pa.lambda1[0], 0.01 * pa.lambda1[0], 10)[kept]
    nxt = vorn.path(xs, lambda1=[dropped], lambda2=pa.lambda2, tau=np.inf)
    assert np.any(nxt.edges > cap)
    # Given levels are fitted as asked.
    full = vorn.path(xs, lambda1=pa.lambda1, lambda2=pa.lambda2, tau=[np.inf, 0.05])
    assert np.array_equal(full.precision_, pa.precision_)


def test_standardize_fits_the_correlations():
    xs = chain_data(6, 80, seed=12, groups=2, extra=0.3)
    scaled = [x * np.arange(1, 7) for x in xs]
    a = vorn.JointGraphicalLasso(0.2, 0.05, standardize=True).fit(xs)
    b = vorn.JointGraphicalLasso(0.2, 0.05, standardize=True).fit(scaled)
    assert np.all(np.diag(a.sample_covariance_[0]) == 1)
    np.testing.assert_allclose(a.precision_, b.precision_, atol=1e-8)


def test_fused_fit_meets_its_optimality_conditions():
    # At the optimum, for an entry (i < j) where the two groups differ and
    # neither is zero: w_k (s_ij - sigma_ij) + lambda1/2 w_k sign(omega_ij)
    # = -+ lambda2/2 (the fusion term is not weighted).
    rng = np.random.default_rng(5)
    xs = [rng.standard_normal((200, 6)) @ np.diag([1, 2, 1, 1, 3, 1]) for _ in range(2)]
    xs[1][:, 1] += 0.8 * xs[1][:, 0]
    l1, l2, w = 0.1, 0.05, [1.0, 2.0]
    f = vorn.JointGraphicalLasso(l1, l2, tol=1e-12, weights=w, split=False).fit(xs)
    S, O = f.sample_covariance_, f.precision_
    inv = [np.linalg.inv(O[k]) for k in range(2)]
    checked = 0
    for i in range(6):
        for j in range(i + 1, 6):
            a, b = O[0, i, j], O[1, i, j]
            if a != 0 and b != 0 and abs(a - b) > 1e-6:
                for k, other in ((0, 1), (1, 0)):
                    g = w[k] * (S[k, i, j] - inv[k][i, j]) + l1 / 2 * w[k] * np.sign(O[k, i, j])
                    assert abs(g + l2 / 2 * np.sign(O[k, i, j] - O[other, i, j])) < 1e-4
                checked += 1
    assert checked >= 5


@pytest.mark.parametrize("threads", [1, 3])
def test_tau_levels_in_one_call_equal_one_level_paths(threads):
    xs = chain_data(6, 80, seed=4, groups=2, extra=0.3)
    seen = []
    pa = vorn.path(xs, nlambda1=3, nlambda2=2, tau=[0.05, 0.2, np.inf], threads=threads,
                   progress=lambda done, total, what: seen.append((done, total, what)))
    assert seen == [(g, 6, "grid point") for g in range(1, 7)]
    for t, tau in enumerate(pa.tau):
        one = vorn.path(xs, nlambda1=3, nlambda2=2, tau=tau)
        for name in ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_"):
            assert np.array_equal(getattr(pa, name)[:, :, t], getattr(one, name)), (name, t)
        assert np.array_equal(pa.edges[:, :, t], one.edges)
    # The largest level releases nothing; the smallest releases something.
    assert np.array_equal(pa.precision_[:, :, 2], pa.precision_all_ones_[:, :, 2])
    assert not np.array_equal(pa.precision_[:, :, 0], pa.precision_all_ones_[:, :, 0])
