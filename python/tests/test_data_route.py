"""A sparse split fit of data matrices is fitted from the data (tiled
screening, component blocks, compressed results) and never forms a p x p
matrix; it is the fit the dense route makes from the covariances, with the
same checks and errors."""
import signal
import threading
import os

import numpy as np
import pytest

import vorn
from vorn import _core

sparse = pytest.importorskip("scipy.sparse")

from test_data_fit import integer_groups  # noqa: E402
from test_sparse import block_data  # noqa: E402

PARTS = ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_")


def refuse_dense(monkeypatch):
    """The covariance route's native calls fail: a fit that reaches them
    formed a p x p matrix."""
    def refuse(*args, **kwargs):
        raise AssertionError("the dense route was taken")
    for name in ("covariance", "fit", "path"):
        monkeypatch.setattr(_core, name, refuse)


@pytest.fixture
def no_dense_route(monkeypatch):
    refuse_dense(monkeypatch)


def dense_and_from_data(xs, monkeypatch, **args):
    d = vorn.JointGraphicalLasso(sparse=False, **args).fit(xs)
    with monkeypatch.context() as m:
        for name in ("covariance", "fit"):
            m.setattr(_core, name, lambda *a, **k: pytest.fail("the dense route was taken"))
        s = vorn.JointGraphicalLasso(sparse=True, **args).fit(xs)
    return d, s


def test_exact_data_give_the_dense_fit_bit_for_bit(monkeypatch):
    # Integer data whose rows come in +- pairs: every covariance entry is
    # exact in any order, so both routes fit the same numbers. With exact
    # zeros the covariances are inverted per block instead of whole.
    xs = integer_groups(30, 3, 4, 30)
    for exact_zeros in (False, True):
        d, s = dense_and_from_data(xs, monkeypatch, lambda1=24.0, lambda2=0.5, tau=0.05,
                                   weights=[1.0, 1.5, 2.0], exact_zeros=exact_zeros)
        assert s.components_.max() > 0
        np.testing.assert_array_equal(s.components_, d.components_)
        for name in PARTS:
            got = np.stack([m.toarray() for m in getattr(s, name)])
            if exact_zeros and name.startswith("covariance"):
                np.testing.assert_allclose(got, getattr(d, name), rtol=0, atol=1e-12)
            else:
                np.testing.assert_array_equal(got, getattr(d, name))


@pytest.mark.parametrize("lambda1,lambda2,tau,standardize,exact_zeros", [
    (2.0, 0.05, 0.01, False, True),   # several components
    (0.6, 0.05, 0.01, False, True),   # one component: the whole fit
    (1.0, 0.05, 0.01, True, True),    # correlations
    (2.0, 0.1, np.inf, True, False),  # the solver's own iterate, no truncation
])
def test_fit_from_data_is_the_dense_fit(monkeypatch, lambda1, lambda2, tau, standardize,
                                        exact_zeros):
    xs = block_data()
    d, s = dense_and_from_data(xs, monkeypatch, lambda1=lambda1, lambda2=lambda2, tau=tau,
                               standardize=standardize, exact_zeros=exact_zeros)
    for name in PARTS:
        mats = getattr(s, name)
        assert all(sparse.isspmatrix_csc(m) for m in mats)
        np.testing.assert_allclose(np.stack([m.toarray() for m in mats]), getattr(d, name),
                                   rtol=0, atol=1e-12)
    for a, b in zip(s.edges_ + s.edges_all_ones_, d.edges_ + d.edges_all_ones_):
        np.testing.assert_array_equal(a, b)
    if d.components_ is None:
        assert s.components_ is None
    else:
        np.testing.assert_array_equal(s.components_, d.components_)
    assert s.fit_report_ == d.fit_report_ and s.n_iter_ == d.n_iter_
    if exact_zeros:
        for k, o in enumerate(s.precision_):
            assert o.nnz == o.shape[0] + 2 * len(s.edges_[k])
    np.testing.assert_allclose(s.location_, d.location_, rtol=1e-15)
    if standardize:
        np.testing.assert_allclose(s.scale_, d.scale_, rtol=1e-15)
    assert s.sample_covariance_ is None
    held = block_data(seed=9)
    assert s.score(held) == pytest.approx(d.score(held), rel=1e-12)
    assert [s.n_features_in_, s.groups_, list(s.n_samples_)] == \
        [d.n_features_in_, d.groups_, list(d.n_samples_)]


def test_other_sparse_fits_keep_the_dense_route():
    # A start, an inexact split (chained pairs) or split=False need the
    # covariances; the results are still stored sparse.
    xs = block_data()
    start = vorn.JointGraphicalLasso(2.0, 0.05, 0.01, sparse=False).fit(xs)
    for args, fit_args in ((dict(), dict(start=start)), (dict(pairs="chain"), {}),
                           (dict(split=False), {})):
        s = vorn.JointGraphicalLasso(1.8, 0.05, 0.01, sparse=True, **args).fit(xs, **fit_args)
        d = vorn.JointGraphicalLasso(1.8, 0.05, 0.01, sparse=False, **args).fit(xs, **fit_args)
        assert s.sample_covariance_ is not None
        np.testing.assert_array_equal(np.stack([m.toarray() for m in s.precision_]),
                                      d.precision_)


def test_large_p_fits_from_data_by_default(no_dense_route):
    rng = np.random.default_rng(4)
    xs = [rng.standard_normal((12, 2001)) for _ in range(2)]
    est = vorn.JointGraphicalLasso(10.0, 0.1, 0.05, threads=2).fit(xs)
    assert isinstance(est.precision_, list) and sparse.isspmatrix_csc(est.precision_[0])
    # At this level every variable is its own component: omega is diagonal,
    # 1 / variance.
    assert est.components_.max() == 2000
    v = np.var(xs[1], axis=0)
    np.testing.assert_allclose(est.precision_[1].diagonal(), 1 / v, rtol=1e-12)
    assert est.precision_[1].nnz == 2001 and est.covariance_[1].nnz == 2001
    params = est.get_params()
    assert params["sparse"] is None and params["lambda1"] == 10.0
    assert est.set_params(sparse=False).get_params()["sparse"] is False


def scaled(k, j, factor):
    def make():
        xs = block_data()
        xs[k][:, j] *= factor
        return xs
    return make


def constant(k, j):
    def make():
        xs = block_data()
        xs[k][:, j] = 3.0
        return xs
    return make


def nan_at(k):
    def make():
        xs = block_data()
        xs[k][2, 3] = np.nan
        return xs
    return make


@pytest.mark.parametrize("what,make", [
    ("constant variable", constant(1, 4)),
    ("variance too small", scaled(2, 5, 1e-160)),
    ("covariance overflows", scaled(0, 2, 1e200)),
    ("NaN", nan_at(1)),
    ("one observation", lambda: [x[:1] if k == 1 else x for k, x in enumerate(block_data())]),
    ("widths differ", lambda: [x[:, :-1] if k == 2 else x for k, x in enumerate(block_data())]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_data_errors_are_the_dense_routes(no_dense_route, monkeypatch, what, make):
    with pytest.raises(ValueError) as from_data:
        vorn.JointGraphicalLasso(2.0, 0.05, 0.01, sparse=True).fit(make())
    monkeypatch.undo()
    with pytest.raises(ValueError) as dense:
        vorn.JointGraphicalLasso(2.0, 0.05, 0.01, sparse=False).fit(make())
    assert str(from_data.value) == str(dense.value)


def test_ctrl_c_stops_a_fit_from_data():
    rng = np.random.default_rng(0)
    xs = [rng.standard_normal((100, 300)) for _ in range(2)]
    est = vorn.JointGraphicalLasso(0.02, 0.01, tau=0.01, tol=1e-9, sparse=True)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            est.fit(xs)
    finally:
        timer.cancel()
    assert not hasattr(est, "precision_")
    # The session goes on.
    assert isinstance(est.set_params(lambda1=2.0).fit(block_data()).precision_, list)
