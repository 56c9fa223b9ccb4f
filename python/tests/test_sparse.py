"""Fits stored sparse (scipy.sparse CSC precision matrices, block-diagonal
covariances) against the dense results of the same fits."""
import numpy as np
import pytest

import vorn

sparse = pytest.importorskip("scipy.sparse")


def block_data(n=(12, 10, 14), blocks=4, size=6, seed=2):
    """Independent chains, so that a split fit has several components."""
    rng = np.random.default_rng(seed)
    p = blocks * size
    om = np.eye(p)
    for b in range(blocks):
        for i in range(b * size, (b + 1) * size - 1):
            om[i, i + 1] = om[i + 1, i] = 0.45
    r = np.linalg.cholesky(np.linalg.inv(om))
    return [rng.standard_normal((nk, p)) @ r.T for nk in n]


@pytest.mark.parametrize("lambda1,lambda2,tau,split,cov", [
    (2.0, 0.05, 0.01, None, True),     # several components
    (0.9, 0.02, 0.02, False, False),   # one block
    (1.2, 0.0, 0.0, None, True),       # no truncation
])
def test_sparse_fit_holds_the_dense_fit(lambda1, lambda2, tau, split, cov):
    # Covariance input where the fit splits: split fits of data take the
    # route from the data (below).
    xs = block_data()
    if cov:
        xs = list(vorn.JointGraphicalLasso(sparse=False).fit(xs).sample_covariance_)
    args = dict(lambda1=lambda1, lambda2=lambda2, tau=tau, split=split,
                covariance="precomputed" if cov else None)
    d = vorn.JointGraphicalLasso(sparse=False, **args).fit(xs)
    s = vorn.JointGraphicalLasso(sparse=True, **args).fit(xs)
    for name in ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_"):
        mats = getattr(s, name)
        assert isinstance(mats, list) and all(sparse.isspmatrix_csc(m) for m in mats)
        np.testing.assert_array_equal(np.stack([m.toarray() for m in mats]), getattr(d, name))
    for k, o in enumerate(s.precision_):
        # The diagonal and the edges only; sigma the blocks of omega's
        # components, and omega's inverse.
        assert o.nnz == o.shape[0] + 2 * len(s.edges_[k])
        _, comp = sparse.csgraph.connected_components(o, directed=False)
        assert s.covariance_[k].nnz == int(np.sum(np.bincount(comp) ** 2))
        np.testing.assert_allclose((o @ s.covariance_[k]).toarray(), np.eye(o.shape[0]),
                                   atol=1e-10)
    for a, b in zip(s.edges_, d.edges_):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(s.sparse_precision(), d.sparse_precision()):
        assert (a != b).nnz == 0
    held = block_data(seed=9)
    assert s.score(held) == pytest.approx(d.score(held), rel=1e-12)
    assert sorted(s.to_networkx(1).edges(data=True)) == sorted(d.to_networkx(1).edges(data=True))


def test_sparse_fit_starts_fits_as_the_dense_one():
    xs = block_data()
    d = vorn.JointGraphicalLasso(1.2, 0.05, 0.01, sparse=False).fit(xs)
    s = vorn.JointGraphicalLasso(1.2, 0.05, 0.01, sparse=True).fit(xs)
    est = vorn.JointGraphicalLasso(1.0, 0.05, 0.01, sparse=False)
    np.testing.assert_array_equal(est.fit(xs, start=s).precision_,
                                  est.fit(xs, start=d).precision_)


def test_log_det_and_inverse_from_one_cholesky_per_block():
    # Two blocks and a single variable, hand-worked: det [2 1; 1 2] = 3,
    # det [4 -2; -2 3] = 8, 5; the inverses are the blocks' own.
    from vorn import _sparse
    m = np.zeros((5, 5))
    m[np.ix_([0, 2], [0, 2])] = [[2, 1], [1, 2]]
    m[np.ix_([1, 4], [1, 4])] = [[4, -2], [-2, 3]]
    m[3, 3] = 5
    s = sparse.csc_matrix(m)
    np.testing.assert_array_equal(_sparse.components(s), [0, 1, 0, 2, 1])
    assert _sparse._logdet(s) == pytest.approx(np.log(3 * 8 * 5), rel=1e-15)
    inv = _sparse.block_inverse(s)
    assert sparse.isspmatrix_csc(inv)
    np.testing.assert_allclose(inv.toarray(), np.linalg.inv(m), rtol=1e-15, atol=1e-16)
    np.testing.assert_array_equal(inv.toarray() != 0, np.linalg.inv(m) != 0)
    # A block that is not positive definite.
    m[np.ix_([0, 2], [0, 2])] = [[1, 2], [2, 1]]
    assert _sparse._logdet(sparse.csc_matrix(m)) is None
    with pytest.raises(ValueError, match="not positive definite"):
        _sparse.block_inverse(sparse.csc_matrix(m))


def test_sparse_argument_and_default():
    xs = block_data()
    for bad in ("yes", 1, 0.5):
        with pytest.raises(TypeError, match="sparse must be None, True or False"):
            vorn.JointGraphicalLasso(1.2, 0.05, 0.01, sparse=bad).fit(xs)
    # Small problems stay dense by default.
    assert isinstance(vorn.JointGraphicalLasso(1.2, 0.05, 0.01).fit(xs).precision_, np.ndarray)
    from vorn import _sparse
    assert not _sparse.check_sparse(None, 2000, 12)
    assert _sparse.check_sparse(None, 2001, 12)


@pytest.mark.parametrize("tau", [0.01, [0.01, 0.05]])
def test_sparse_path_holds_the_dense_paths_points(tau):
    # The default grid stops at the edge budget in its third row: the row
    # calls stop where the grid in one call stops. The explicit identity
    # start keeps the sparse path on the covariance route row by row (a
    # path of data without a start is fitted from the data).
    xs = block_data()
    eye = np.stack([np.eye(xs[0].shape[1])] * len(xs))
    args = dict(nlambda1=4, nlambda2=2, tau=tau, threads=2, start={"omega": eye, "sigma": eye})
    with pytest.warns(UserWarning, match="stopped the grid after") as dw:
        d = vorn.path(xs, sparse=False, **args)
    seen = []
    with pytest.warns(UserWarning, match="stopped the grid after") as sw:
        s = vorn.path(xs, sparse=True, progress=lambda done, total, what: seen.append(done),
                      **args)
    assert [str(w.message) for w in sw] == [str(w.message) for w in dw]
    assert seen == list(range(1, len(seen) + 1)) and len(seen) > 2 * 2
    np.testing.assert_array_equal(s.lambda1, d.lambda1)
    np.testing.assert_array_equal(s.edges, d.edges)
    assert s.covariance_ is None and s.covariance_all_ones_ is None
    for name in ("precision_", "precision_all_ones_"):
        grid = getattr(s, name)
        assert grid.shape == d.edges.shape
        for idx in np.ndindex(grid.shape):
            assert all(sparse.isspmatrix_csc(m) for m in grid[idx])
            np.testing.assert_array_equal(np.stack([m.toarray() for m in grid[idx]]),
                                          getattr(d, name)[idx])
    assert (s.n_iter_ == d.n_iter_).all()
    # A point gets its covariances, omega's inverse block by block.
    at = (1, 1) if s.edges.ndim == 2 else (1, 1, 1)
    ps, pd = s[at], d[at]
    for a, b in zip(ps.covariance_ + ps.covariance_all_ones_,
                    list(pd.covariance_) + list(pd.covariance_all_ones_)):
        np.testing.assert_allclose(a.toarray(), b, rtol=0, atol=1e-12 * np.abs(b).max())
    for a, b in zip(ps.edges_, pd.edges_):
        np.testing.assert_array_equal(a, b)


@pytest.mark.filterwarnings("ignore:.*chose the")
def test_selection_on_a_sparse_path_is_the_dense_ones():
    xs = block_data()
    eye = np.stack([np.eye(xs[0].shape[1])] * len(xs))
    args = dict(lambda1=[2.4, 1.6, 1.2], lambda2=[0.1, 0.02], tau=[np.inf, 0.2], threads=2,
                start={"omega": eye, "sigma": eye})  # the covariance route, as above
    d = vorn.path(xs, sparse=False, **args)
    s = vorn.path(xs, sparse=True, **args)
    resampling = dict(folds=3, subsamples=4, random_state=3)
    for criterion in ("ebic", "bic", "aic", "cv", "stars"):
        fd = vorn.select(d, criterion, **resampling)
        fs = vorn.select(s, criterion, **resampling)
        assert fs.selection_["index"] == fd.selection_["index"], criterion
        np.testing.assert_array_equal(fs.selection_["df"], fd.selection_["df"])
        np.testing.assert_allclose(fs.selection_["values"], fd.selection_["values"],
                                   rtol=1e-12, atol=0)
        if criterion == "stars":
            np.testing.assert_array_equal(fs.selection_["instability"],
                                          fd.selection_["instability"])
            # A sparse path's frequencies come as sparse matrices.
            np.testing.assert_array_equal(
                np.stack([f.toarray() for f in fs.selection_["frequency"]]),
                fd.selection_["frequency"])
        assert fs.selection_["ends"] == fd.selection_["ends"]
        np.testing.assert_array_equal(np.stack([m.toarray() for m in fs.precision_]),
                                      fd.precision_)
    # The log-likelihood's zeroing and df of the sparse form, by hand: one
    # group whose matrix has a residue below the edge rule.
    o = np.array([[2.0, 0.5, 1e-9], [0.5, 2.0, 0.0], [1e-9, 0.0, 1.0]])
    cov = np.array([[0.6, -0.1, 0.05], [-0.1, 0.6, 0.0], [0.05, 0.0, 1.0]])
    zeroed = o.copy()
    zeroed[0, 2] = zeroed[2, 0] = 0
    want = 5 / 2 * (np.log(np.linalg.det(zeroed)) - np.sum(cov * zeroed))
    got = vorn.gaussian_loglik([sparse.csc_matrix(o)], [cov], [5], edge_tol=1e-5)
    assert got == pytest.approx(want, rel=1e-14)
    assert vorn.gaussian_loglik(np.array([o]), [cov], [5], edge_tol=1e-5) == \
        pytest.approx(want, rel=1e-14)
    assert vorn.distinct_params([sparse.csc_matrix(o), sparse.csc_matrix(o * 1.5)],
                                edge_tol=1e-5) == 2
    # Not positive definite in a block of two, or in a single variable.
    for bad in (np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 1.0]]),
                np.diag([1.0, 1.0, -1.0])):
        assert vorn.gaussian_loglik([sparse.csc_matrix(bad)], [cov], [5], 1e-5) == -np.inf
        assert vorn.gaussian_loglik(np.array([bad]), [cov], [5], 1e-5) == -np.inf


def test_sparse_path_argument():
    xs = block_data()
    with pytest.raises(TypeError, match="sparse must be None, True or False"):
        vorn.path(xs, nlambda1=2, nlambda2=1, tau=0.01, sparse="yes")
    assert vorn.path(xs, nlambda1=2, nlambda2=1, tau=0.01).precision_.dtype == np.float64
