"""The skeptic: Kendall's tau-b against the O(n^2) sums of its definition
(ties included), Spearman's rho against the correlation of average ranks,
the same bits for any thread count, and the argument errors."""
import math

import numpy as np
import pytest

import vorn


def literal_tau_b(a, b):
    # Sums of sign products over all ordered pairs, as R's cor(method = "kendall").
    sa = np.sign(a[:, None] - a[None, :])
    sb = np.sign(b[:, None] - b[None, :])
    t = np.sum(sa * sb) / (np.sqrt(np.sum(sa * sa)) * np.sqrt(np.sum(sb * sb)))
    return min(t, 1.0)


def average_ranks(a):
    below = np.sum(a[None, :] < a[:, None], axis=1)
    equal = np.sum(a[None, :] == a[:, None], axis=1)
    return below + (equal + 1) / 2


@pytest.mark.parametrize("levels", [0, 2, 7])
def test_skeptic_matches_the_definitions(levels):
    rng = np.random.default_rng(5 + levels)
    x = rng.standard_normal((45, 6))
    if levels:
        x = np.floor(x * levels / 3)
    x[:, 0] = np.arange(45) % 4  # long runs of ties
    k = vorn.skeptic(x, threads=1)
    s = vorn.skeptic(x, rank="spearman", threads=1)
    for i in range(6):
        assert k[i, i] == 1.0 and s[i, i] == 1.0
        for j in range(6):
            if i == j:
                continue
            # math.sin: the C library's sine, as the library and R use.
            assert k[i, j] == math.sin(math.pi / 2 * literal_tau_b(x[:, i], x[:, j]))
            rho = np.corrcoef(average_ranks(x[:, i]), average_ranks(x[:, j]))[0, 1]
            assert s[i, j] == pytest.approx(2 * np.sin(np.pi / 6 * rho), abs=1e-14)
    for threads in (2, 5):
        assert np.array_equal(vorn.skeptic(x, threads=threads), k)
        assert np.array_equal(vorn.skeptic(x, rank="spearman", threads=threads), s)


@pytest.mark.parametrize("x, kwargs, error, message", [
    (np.ones((5, 2)), {}, ValueError, "variable 1 is constant"),
    (np.arange(4.0).reshape(1, 4), {}, ValueError, "fewer than two observations"),
    (np.array([[1.0, np.nan], [2.0, 3.0]]), {}, ValueError, "NaN or infinite"),
    (np.arange(4.0), {}, ValueError, "two-dimensional"),
    (np.eye(3), {"rank": "pearson"}, ValueError, "rank must be"),
    (np.eye(3), {"threads": 0}, ValueError, "threads"),
])
def test_skeptic_errors(x, kwargs, error, message):
    with pytest.raises(error, match=message):
        vorn.skeptic(x, **kwargs)
