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
