"""A sparse split path of data matrices is fitted from the data (screened
once in tiles, each grid point block by block) and never forms a p x p
matrix; its points, grid, stops and criteria are the covariance route's.
The two routes form the covariance entries by different operations and
give exact zeros block by block, so they agree to rounding: edges,
components and stops exactly, the matrices to 1e-10."""
import warnings

import numpy as np
import pytest

import vorn

sparse = pytest.importorskip("scipy.sparse")

from test_data_route import refuse_dense  # noqa: E402
from test_sparse import block_data  # noqa: E402


def dense_and_from_data(xs, monkeypatch, **args):
    d = vorn.path(xs, sparse=False, **args)
    with monkeypatch.context() as m:
        refuse_dense(m)
        s = vorn.path(xs, sparse=True, **args)
    return d, s


def assert_same_points(s, d, atol):
    assert s.precision_.shape == d.edges.shape
    np.testing.assert_array_equal(s.edges, d.edges)
    for name in ("precision_", "precision_all_ones_"):
        grid = getattr(s, name)
        for idx in np.ndindex(grid.shape):
            assert all(sparse.isspmatrix_csc(m) for m in grid[idx])
            got = np.stack([m.toarray() for m in grid[idx]])
            want = getattr(d, name)[idx]
            if atol == 0:
                np.testing.assert_array_equal(got, want)
            else:
                np.testing.assert_allclose(got, want, rtol=0, atol=atol * np.abs(want).max())
    for idx in np.ndindex(s.n_iter_.shape):
        a, b = s.n_iter_[idx], d.n_iter_[idx]
        assert a["components"] == b["components"]


@pytest.mark.parametrize("args", [
    dict(nlambda1=4, nlambda2=2, tau=0.01),                      # default grid, budget stop
    dict(lambda1=[2.4, 1.6, 1.2], lambda2=[0.1, 0.02], tau=[np.inf, 0.2]),
    # Levels that rise along the grid, so that a start has entries leaving
    # its blocks.
    dict(lambda1=[1.2, 3.0, 2.0], lambda2=[0.1, 0.4], tau=0.01),
    dict(nlambda1=3, nlambda2=2, tau=0.05, standardize=True),
    dict(lambda1=[2.0, 1.4], lambda2=[0.05], tau=0.05, exact_zeros=False),
])
def test_path_from_data_is_the_covariance_routes(monkeypatch, args):
    xs = block_data()
    with _warnings() as dw:
        d = vorn.path(xs, sparse=False, threads=2, **args)
    seen = []
    with monkeypatch.context() as m, _warnings() as sw:
        refuse_dense(m)
        s = vorn.path(xs, sparse=True, threads=2,
                      progress=lambda done, total, what: seen.append(done), **args)
    assert [str(w.message) for w in sw] == [str(w.message) for w in dw]
    assert seen == list(range(1, len(seen) + 1)) and len(seen) >= s.precision_.shape[0]
    np.testing.assert_allclose(s.lambda1, d.lambda1, rtol=1e-14)
    np.testing.assert_allclose(s.lambda2, d.lambda2, rtol=1e-14)
    assert s.covariance_ is None and s.covariance_all_ones_ is None
    assert_same_points(s, d, 1e-10)
    # A point gets its covariances, and edges, as from the dense path.
    at = (1, 0) + (() if s.edges.ndim == 2 else (1,))
    ps, pd = s[at], d[at]
    for a, b in zip(ps.covariance_, pd.covariance_):
        np.testing.assert_allclose(a.toarray(), b, rtol=0, atol=1e-9 * np.abs(b).max())
    for a, b in zip(ps.edges_, pd.edges_):
        np.testing.assert_array_equal(a, b)


def _warnings():
    import warnings
    return warnings.catch_warnings(record=True)


@pytest.mark.filterwarnings("ignore:.*chose the")
def test_criteria_read_the_entries_from_the_data(monkeypatch):
    xs = block_data()
    args = dict(lambda1=[2.4, 1.6, 1.2], lambda2=[0.1, 0.02], tau=[np.inf, 0.2], threads=2)
    d, s = dense_and_from_data(xs, monkeypatch, **args)
    for criterion in ("ebic", "bic", "aic"):
        fd = vorn.select(d, criterion)
        with monkeypatch.context() as m:
            refuse_dense(m)
            fs = vorn.select(s, criterion)
        assert fs.selection_["index"] == fd.selection_["index"], criterion
        np.testing.assert_array_equal(fs.selection_["df"], fd.selection_["df"])
        np.testing.assert_allclose(fs.selection_["values"], fd.selection_["values"],
                                   rtol=1e-10, atol=0)
    # The entries are the sample covariance's, diagonal included.
    rng = np.random.default_rng(0)
    i, j = rng.integers(0, 24, size=(2, 30))
    for k in range(3):
        np.testing.assert_allclose(s.sample_covariance[k][i, j], d.sample_covariance[k][i, j],
                                   rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(s.sample_covariance[k][np.arange(24), np.arange(24)],
                                   np.diag(d.sample_covariance[k]), rtol=1e-13)


def test_path_from_data_errors(monkeypatch):
    xs = block_data()
    with monkeypatch.context() as m:
        refuse_dense(m)
        with pytest.raises(ValueError, match="lambda1"):
            vorn.path(xs, lambda1=[1.0, -1.0], lambda2=[0.1], tau=0.05, sparse=True)
        bad = [x.copy() for x in xs]
        bad[1][:, 3] = 2.0
        with pytest.raises(ValueError, match="constant"):
            vorn.path(bad, nlambda1=2, nlambda2=1, tau=0.05, sparse=True)
        s = vorn.path(xs, lambda1=[2.0], lambda2=[0.1], tau=0.05, sparse=True)
    with pytest.raises(IndexError, match="outside the matrix"):
        s.sample_covariance[0][np.array([0]), np.array([24])]


def largest_component(xs, lambda1, lambda2):
    """The largest component of the screening of the data at the levels."""
    return np.bincount(vorn.screen(xs, lambda1, lambda2).components).max()


@pytest.mark.filterwarnings("ignore:.*more than the data can support")
@pytest.mark.parametrize("cap", [2, 5, 12])
def test_default_path_from_data_ends_where_no_component_is_too_large(monkeypatch, cap):
    xs = block_data()
    args = dict(nlambda1=6, nlambda2=2, tau=0.01, lambda_min_ratio=0.05, sparse=True)
    whole = vorn.path(xs, **args)
    monkeypatch.setattr(vorn._estimator, "MAX_COMPONENT", cap)
    with pytest.warns(UserWarning, match=r"grid ends at .* joins 24 variables in one "
                      r"component.*at most %d" % cap):
        cut = vorn.path(xs, **args)
    # All six levels, from the same top, evenly spaced on the log scale,
    # down to the smallest level (to a factor 1 + 2^-10) whose screening
    # keeps every component within the cap.
    assert len(cut.lambda1) == 6 and cut.lambda1[0] == whole.lambda1[0]
    np.testing.assert_array_equal(cut.lambda2, whole.lambda2)
    steps = np.diff(np.log(cut.lambda1))
    np.testing.assert_allclose(steps, steps[0], rtol=1e-12)
    end, low2 = cut.lambda1[-1], cut.lambda2.min()
    assert end > whole.lambda1.min()
    assert largest_component(xs, end, low2) <= cap
    assert largest_component(xs, end * (1 - 2.0 ** -9), low2) > cap
    # Its points are those of the same levels given (screened there).
    given = vorn.path(xs, lambda1=cut.lambda1, lambda2=cut.lambda2, tau=0.01, sparse=True)
    for name in ("precision_", "precision_all_ones_"):
        for idx in np.ndindex(cut.precision_.shape):
            for got, want in zip(getattr(cut, name)[idx], getattr(given, name)[idx]):
                assert (got != want).nnz == 0
    # A grid the user gives is fitted whole.
    given = vorn.path(xs, lambda1=whole.lambda1, lambda2=whole.lambda2, tau=0.01, sparse=True)
    np.testing.assert_array_equal(given.lambda1, whole.lambda1)


class _Recorder:
    """A screened path from data that records the points it fits, by
    fit_point and the items fit_batch returns as fitted, as (lambda1,
    lambda2, number of tau levels)."""

    def __init__(self, holder, calls):
        self._holder, self._calls = holder, calls

    def __getattr__(self, name):
        return getattr(self._holder, name)

    def fit_point(self, lambda1, lambda2, taus, *args, **kwargs):
        self._calls.append((lambda1, lambda2, len(taus)))
        return self._holder.fit_point(lambda1, lambda2, taus, *args, **kwargs)

    def fit_batch(self, lambda1, lambda2, *args, **kwargs):
        out = self._holder.fit_batch(lambda1, lambda2, *args, **kwargs)
        self._calls.extend((a, b, len(r["reports"]))
                           for a, b, r in zip(lambda1, lambda2, out) if r["state"] == 1)
        return out


@pytest.mark.filterwarnings("ignore:.*stopped at a limit")
@pytest.mark.parametrize("ratio, lambda2, probe", [
    # The row before the cut is sparse: no probe, and the cut row's chain
    # stops at its first point, the densest of an ascending lambda2 grid.
    (0.02, [0.02, 2.0], None),
    # Near the cap the cut row's last point is fitted first and is above
    # it: nothing else of that row is fitted.
    (0.03, [0.02, 2.0], True),
    (0.1, None, True),
    # The probe is below the cap: the row's chain runs to its first point
    # above it.
    (0.05, [0.02, 2.0], False),
])
def test_default_path_fits_nothing_beyond_the_first_point_above_the_edge_cap(
        monkeypatch, ratio, lambda2, probe):
    xs = block_data()
    cap = vorn._estimator.supported_edges([len(x) for x in xs], 24, 3)
    grid = dict(nlambda2=2) if lambda2 is None else dict(lambda2=lambda2)
    args = dict(nlambda1=6, lambda_min_ratio=ratio, tau=[0.01, 0.05], sparse=True, **grid)
    calls, native = [], []
    screen, path = vorn._estimator._data_screen, vorn._fit.native_path

    def recorded_screen(*a):
        holder, levels = screen(*a)
        return _Recorder(holder, calls), levels

    def recorded_path(covs, o, s, lambda1, lambda2, taus, *a, **k):
        out = path(covs, o, s, lambda1, lambda2, taus, *a, **k)
        native.append((tuple(lambda1), len(lambda2), len(taus), out[2]))
        return out

    monkeypatch.setattr(vorn._estimator, "_data_screen", recorded_screen)
    monkeypatch.setattr(vorn._fit, "native_path", recorded_path)
    with pytest.warns(UserWarning, match="more than the data can support"):
        s = vorn.path(xs, **args)
    # The covariance route (a start given) stops in the same place.
    eye = np.stack([np.eye(24)] * 3)
    with pytest.warns(UserWarning, match="more than the data can support"):
        c = vorn.path(xs, start={"omega": eye, "sigma": eye}, **args)
    monkeypatch.undo()
    kept, N2 = len(s.lambda1), len(s.lambda2)
    levels = vorn._estimator.log_grid(s.lambda1[0], 6, ratio)
    np.testing.assert_array_equal(c.lambda1, s.lambda1)
    np.testing.assert_array_equal(c.edges, s.edges)
    # The grid given at the same levels, to the row after the kept ones:
    # the rows kept are within the cap (the first is always kept), the
    # next has a point above it.
    whole = vorn.path(xs, lambda1=levels[:kept + 1], lambda2=s.lambda2, tau=0.01, sparse=True)
    assert (whole.edges[1:kept] <= cap).all()
    first_over = np.flatnonzero(whole.edges[kept] > cap)[0] + 1
    assert (whole.edges[kept - 1].max() > cap / 2) == (probe is not None)
    # The kept rows' points once each, at both tau levels, in grid order;
    # then the probe, at the first level alone, then the cut row's chain.
    assert calls[:kept * N2] == [(a, b, 2) for a in s.lambda1 for b in s.lambda2]
    assert native[:kept] == [((a,), N2, 2, N2) for a in s.lambda1]
    cut, cut_native = calls[kept * N2:], native[kept:]
    if probe is not None:
        assert cut[0] == (levels[kept], s.lambda2[-1], 1)
        assert cut_native[0] == ((levels[kept],), 1, 1, 1)
        assert probe == (whole.edges[kept, -1] > cap)
        cut, cut_native = cut[1:], cut_native[1:]
    if probe:
        assert cut == [] and cut_native == []
    else:
        assert cut == [(levels[kept], b, 2) for b in s.lambda2[:first_over]]
        assert cut_native == [((levels[kept],), N2, 2, first_over)]
    # The kept points are those of the same levels given.
    given = vorn.path(xs, lambda1=s.lambda1, lambda2=s.lambda2, tau=[0.01, 0.05], sparse=True)
    for name in ("precision_", "precision_all_ones_"):
        for idx in np.ndindex(s.precision_.shape):
            for got, want in zip(getattr(s, name)[idx], getattr(given, name)[idx]):
                assert (got != want).nnz == 0


def _points(path):
    return [m for name in ("precision_", "precision_all_ones_")
            for idx in np.ndindex(path.precision_.shape) for m in getattr(path, name)[idx]]


@pytest.mark.filterwarnings("ignore:.*stopped at a limit")
@pytest.mark.filterwarnings("ignore:.*more than the data can support")
def test_rows_fitted_side_by_side_keep_their_bits_and_stop_when_interrupted(monkeypatch):
    # Rows 2 .. N1 run in one native call whose points run side by side on
    # the threads given: the grid's end and every kept point are the same
    # for any thread count (a probe that ends the grid, and one that does
    # not, at ratio 0.1 and 0.05).
    xs = block_data()
    for ratio in (0.1, 0.05):
        args = dict(nlambda1=6, nlambda2=2, lambda_min_ratio=ratio, tau=[0.01, 0.05],
                    sparse=True)
        one, *more = [vorn.path(xs, threads=t, **args) for t in (1, 3, 8)]
        for other in more:
            np.testing.assert_array_equal(other.lambda1, one.lambda1)
            assert all((a != b).nnz == 0 for a, b in zip(_points(other), _points(one)))
    # A stop asked for while the rows run (from the caller's interrupt
    # hook, polled by the calling thread) raises KeyboardInterrupt, and the
    # next path is the same as one not stopped. Larger blocks, so that the
    # rows run long enough for the calling thread to poll.
    xs = block_data(n=(120, 100, 140), blocks=12, size=10)
    one = vorn.path(xs, threads=3, **args)
    running = []
    screen = vorn._estimator._data_screen

    class Flagged(_Recorder):
        def fit_batch(self, *a, **k):
            running.append(True)
            return self._holder.fit_batch(*a, **k)

    monkeypatch.setattr(vorn._estimator, "_data_screen",
                        lambda *a: (lambda h: (Flagged(h[0], []), h[1]))(screen(*a)))
    with vorn._fit.interrupted_by(lambda: bool(running)):
        with pytest.raises(KeyboardInterrupt):
            vorn.path(xs, threads=3, **args)
    assert running
    monkeypatch.undo()
    again = vorn.path(xs, threads=3, **args)
    assert all((a != b).nnz == 0 for a, b in zip(_points(again), _points(one)))


class _OneLargeComponent:
    """A screened path whose smallest level joins 1000 variables in one
    component and whose cap is met from half the top level on."""

    def largest_component(self, lambda1, lambda2):
        return 1000

    def lowest_ratio(self, top, lambda2, cap, ratio):
        return 0.5


@pytest.mark.parametrize("p, capped", [(1000, False), (2000, False), (2001, True)])
def test_component_cap_holds_by_default_only_above_2000_variables(monkeypatch, p, capped):
    # At or below 2000 variables the whole problem is at worst one dense
    # block: a default grid there ends by the edge rule alone (p = 1000's
    # default path is stored sparse, so it takes this route).
    grid = vorn._estimator.log_grid(2.0, 5, 0.1)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = vorn._estimator._component_capped_grid(_OneLargeComponent(), grid, 0.0, 0.1, p)
    assert (len(seen) == 1) == capped
    np.testing.assert_allclose(out[-1], 1.0 if capped else 0.2, rtol=1e-12)
    # A cap set by the user holds at every size.
    monkeypatch.setattr(vorn._estimator, "MAX_COMPONENT", 400)
    with pytest.warns(UserWarning, match="at most 400"):
        out = vorn._estimator._component_capped_grid(_OneLargeComponent(), grid, 0.0, 0.1, p)
    np.testing.assert_allclose(out[-1], 1.0, rtol=1e-12)


def test_held_out_entries_are_the_held_out_covariances():
    from vorn._estimator import heldout_covariances
    from vorn._resample import HeldOutMoments, _scales
    xs = block_data()
    test, train = [x[:5] for x in xs], [x[5:] for x in xs]
    means = np.array([t.mean(axis=0) for t in train])
    rng = np.random.default_rng(1)
    i, j = rng.integers(0, 24, size=(2, 40))
    i[:24], j[:24] = np.arange(24), np.arange(24)
    for scales in (None, _scales(train)):
        dense = heldout_covariances(test, means, scales, range(3))
        for k in range(3):
            s = HeldOutMoments(test[k], means[k], None if scales is None else scales[k])
            # By hand: about the training means, divisor the held-out rows,
            # divided by the training standard deviations; the diagonal is
            # then not 1.
            c = test[k] - means[k]
            if scales is not None:
                c = c / scales[k]
            hand = c.T @ c / 5
            np.testing.assert_allclose(dense[k], hand, rtol=1e-13, atol=1e-15)
            np.testing.assert_allclose(s[i, j], hand[i, j], rtol=1e-13, atol=1e-15)
            assert s[i.reshape(5, 8), j.reshape(5, 8)].shape == (5, 8)
            if scales is not None:
                assert np.all(np.abs(np.diag(hand) - 1) > 1e-6)
    # Entries in several blocks of pairs give the same numbers.
    s = HeldOutMoments(test[0], means[0], None)
    s.block = 7
    np.testing.assert_allclose(s[i, j], heldout_covariances(test, means, None, range(3))[0][i, j],
                               rtol=1e-13, atol=1e-15)


@pytest.mark.filterwarnings("ignore:.*chose the")
@pytest.mark.parametrize("args", [
    dict(lambda1=[2.4, 1.6, 1.0, 0.6], lambda2=[0.1, 0.02], tau=0.01),
    dict(lambda1=[1.2, 0.8, 0.5], lambda2=[0.05], tau=[np.inf, 0.05], standardize=True),
])
def test_resampling_on_a_path_from_data_chooses_as_the_dense_one(monkeypatch, args):
    from vorn import _resample
    xs = block_data(n=(30, 26, 34))
    d, s = dense_and_from_data(xs, monkeypatch, threads=2, **args)

    def refuse(*a, **k):
        raise AssertionError("a p x p matrix was formed")
    kw = dict(folds=3, subsamples=5, size=[20, 18, 24], random_state=3, n_jobs=2)
    for criterion in ("cv", "stars"):
        fd = vorn.select(d, criterion, **kw)
        with monkeypatch.context() as m:
            refuse_dense(m)
            m.setattr(vorn._estimator, "heldout_covariances", refuse)
            m.setattr(_resample, "_edge_indicator", refuse)
            fs = vorn.select(s, criterion, **kw)
        assert fs.selection_["index"] == fd.selection_["index"], criterion
        # Folds and subsamples refitted from their own data: rounding-level
        # differences of the entries, carried through fits solved to tol.
        np.testing.assert_allclose(fs.selection_["values"], fd.selection_["values"],
                                   rtol=1e-8 if criterion == "cv" else 1e-14, atol=0)
        if criterion == "stars":
            assert np.any(fd.selection_["instability"] > 0)
            np.testing.assert_allclose(fs.selection_["instability"],
                                       fd.selection_["instability"], rtol=1e-14, atol=0)
            freq = fs.selection_["frequency"]
            assert all(sparse.issparse(f) for f in freq)
            np.testing.assert_array_equal(np.stack([f.toarray() for f in freq]),
                                          fd.selection_["frequency"])


@pytest.mark.filterwarnings("ignore:.*stopped at a limit")
@pytest.mark.filterwarnings("ignore:.*more than the data can support")
@pytest.mark.parametrize("ratio", [0.1, 0.05])
def test_path_from_data_reports_each_kept_point_once_while_the_rows_run(monkeypatch, ratio):
    # A probe ends the grid (ratio 0.1) or a point above the cap does
    # (0.05): the bar counts the points the path fits and keeps, once each,
    # those of rows 2 .. N1 while their one native call runs.
    xs = block_data()
    screen = vorn._estimator._data_screen
    running = []

    class Flagged(_Recorder):
        def fit_batch(self, *a, **k):
            running.append(True)
            try:
                return _Recorder.fit_batch(self, *a, **k)
            finally:
                running.pop()

    for threads in (1, 4):
        calls, steps = [], []
        monkeypatch.setattr(vorn._estimator, "_data_screen",
                            lambda *a: (lambda h: (Flagged(h[0], calls), h[1]))(screen(*a)))
        s = vorn.path(xs, nlambda1=6, nlambda2=2, lambda_min_ratio=ratio, tau=[0.01, 0.05],
                      sparse=True, threads=threads,
                      progress=lambda done, total, what: steps.append(
                          (done, total, what, bool(running))))
        monkeypatch.undo()
        N2 = len(s.lambda2)
        points = [c for c in calls if c[2] == 2]  # a probe is fitted at one level
        assert [st[0] for st in steps] == list(range(1, len(points) + 1))
        assert all(st[1] == 6 * N2 and st[2] == "grid point" for st in steps)
        # The first row point by point, the rest from inside the batch.
        assert [st[3] for st in steps] == [False] * N2 + [True] * (len(points) - N2)
        assert len(points) > N2
