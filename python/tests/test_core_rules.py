"""The rules the module shares with the R package: conventions, the edge
lists and connected components, against plain numpy transcriptions."""
import numpy as np
import pytest

from vorn import _core


def test_conventions_name_every_code():
    c = _core.conventions()
    assert c["status"] == {"converged": 0, "limit_reached": 1, "interrupted": 2,
                           "out_of_memory": 3, "non_finite": 4, "unverified": 5,
                           "below_screening": 6}
    assert c["limit_bits"] == {"sweeps_l1": 1, "sweeps_pass": 2, "passes": 4}
    assert c["progress_kinds"] == {"sweep": 0, "pass": 1, "grid_point": 2, "component": 3}
    assert (c["max_sweeps"], c["max_pass"]) == (100, 20)
    assert c["interrupt_interval_ms"] > 0
    assert c["report_fields"] == ("sweeps_l1", "passes", "sweeps_passes", "limit",
                                  "components", "check_graph", "check_variable",
                                  "multiplier_limits", "descent_limits", "solver",
                                  "pass_end", "settled_refits")
    assert c["solver_bits"] == {"general": 1, "covariance_lasso": 2}
    assert c["pass_ends"] == {"none": 0, "fixed_point": 1, "no_weight_changed": 2,
                              "cycle": 3, "pass_limit": 4, "interrupted": 5}


def plain_edges(m, tol):
    d = np.sqrt(np.abs(np.diag(m)))
    with np.errstate(invalid="ignore"):
        a = np.abs(m) > tol * np.outer(d, d)
    return np.argwhere(np.triu(a, 1)).astype(np.int64).reshape(-1, 2)


@pytest.mark.parametrize("tol", [0.0, 1e-5, 0.3])
def test_edges_are_the_plain_rule(tol):
    rng = np.random.default_rng(3)
    a = rng.normal(size=(3, 9, 9))
    a = a + a.transpose(0, 2, 1)
    a[a < -1.5] = 0.0
    a[1, 2, 5] = a[1, 5, 2] = np.nan
    a[2, 0, 0] = -3.0
    # The rounding boundary of tol * (d_i * d_j) against tol * sqrt(|a b|).
    b = np.diag([1.7385877177298523, 1.6237276619718453])
    b[0, 1] = b[1, 0] = 1.6801764699109618e-05
    for m in list(a) + [b]:
        got = _core.edges(np.ascontiguousarray(m[None]), tol)
        assert len(got) == 1 and got[0].dtype == np.int64
        np.testing.assert_array_equal(got[0], plain_edges(m, tol))
    assert len(_core.edges(np.ascontiguousarray(b[None]), 1e-5)[0]) == 0
    # Compressed columns of the same matrices, every entry stored (zeros
    # too): the stored upper triangle gives the same edges.
    mats = list(a) + [b]
    parts = []
    for m in mats:
        p = m.shape[0]
        parts.append((np.arange(0, p * p + 1, p, dtype=np.int32),
                      np.tile(np.arange(p, dtype=np.int32), p),
                      np.ascontiguousarray(m.T).ravel()))
    for got, m in zip(_core.sparse_edges(parts, tol), mats):
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, plain_edges(m, tol))


def test_components_numbered_by_first_variable():
    adj = np.zeros((7, 7), dtype=bool)
    for i, j in [(0, 4), (4, 6), (2, 3)]:
        adj[i, j] = adj[j, i] = True
    np.fill_diagonal(adj, True)  # ignored
    np.testing.assert_array_equal(_core.components(adj), [0, 1, 2, 2, 0, 3, 0])
    assert _core.components(np.zeros((3, 3), dtype=bool)).tolist() == [0, 1, 2]
    # The same pattern in compressed columns, upper triangle only: every
    # stored entry is an edge, whichever triangle holds it.
    upper = np.triu(adj)
    indptr = np.concatenate([[0], np.cumsum(upper.sum(0))]).astype(np.int32)
    indices = np.concatenate([np.flatnonzero(upper[:, j]) for j in range(7)]).astype(np.int32)
    got = _core.sparse_components(indptr, indices)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, [0, 1, 2, 2, 0, 3, 0])
    with pytest.raises(ValueError, match="row index out of range"):
        _core.sparse_components(np.array([0, 1], dtype=np.int32), np.array([1], dtype=np.int32))
