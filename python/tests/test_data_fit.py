"""The split fit from the groups' data (_core.fit_data: no p x p matrix)
against the split fit of their covariances (_core.fit). The data are small
integers whose rows come in +- pairs, so that every column is centred
exactly and every cross-product is an exact integer in any order: both
routes form the same covariance entries under any BLAS and must give the
same fit."""
import numpy as np
import pytest
import scipy.sparse as sp

from vorn import _core


def integer_groups(p, L, link, seed):
    rng = np.random.default_rng(seed)
    xs = []
    for k in range(L):
        half = 30 + 3 * k
        m = rng.integers(-4, 5, size=(half, p)).astype(np.float64)
        for j in range(1, p):
            if j % link:
                m[:, j] += m[:, j - 1]
        xs.append(np.asfortranarray(np.vstack([m, -m])))
    return xs


@pytest.mark.parametrize("p, link, lambda1, threads, lasso",
                         [(30, 4, 24.0, 1, False), (30, 4, 24.0, 3, True),
                          (12, 12, 8.0, 2, False), (12, 12, 8.0, 2, True)])
def test_fit_data_equals_the_split_fit_of_the_covariances(p, link, lambda1, threads, lasso):
    L = 3
    xs = integer_groups(p, L, link, p)
    covs = np.stack([_core.covariance(x)[0] for x in xs])
    pairs = np.array([[0, 1], [0, 2], [1, 2]], dtype=np.int32)
    w = np.array([1.0, 1.5, 2.0])
    eye = np.stack([np.eye(p)] * L)
    for exact_zeros in (False, True):
        want = _core.fit(covs, eye, eye, lambda1, 0.5, 0.05, pairs, w, 1e-5, True, threads,
                         exact_zeros=exact_zeros, edge_tol=1e-5, covariance_lasso=lasso)
        got = _core.fit_data(xs, lambda1, 0.5, 0.05, pairs, w, 1e-5, threads,
                             exact_zeros=exact_zeros, edge_tol=1e-5, covariance_lasso=lasso)
        if want[4] is not None and want[4].max() > 1:
            np.testing.assert_array_equal(got["components"], want[4])
        assert got["report"]["passes"] == want[5]["passes"]
        for i, part in enumerate(["omega", "sigma", "omega_l1", "sigma_l1"]):
            for k in range(L):
                data, indices, indptr = got[part][k]
                for j in range(p):
                    assert np.all(np.diff(indices[indptr[j]:indptr[j + 1]]) > 0)
                a = sp.csc_array((data, indices, indptr), shape=(p, p)).toarray()
                if exact_zeros and part in ("sigma", "sigma_l1"):
                    # exact zeros invert each block rather than the whole matrix
                    np.testing.assert_allclose(a, want[i][k], rtol=0, atol=1e-12)
                else:
                    np.testing.assert_array_equal(a, want[i][k])


def test_data_variances_are_the_covariance_diagonals():
    xs = integer_groups(9, 2, 3, 1)
    v = _core.data_variances(xs)
    for k, x in enumerate(xs):
        np.testing.assert_array_equal(v[k], np.diag(_core.covariance(x)[0]))
