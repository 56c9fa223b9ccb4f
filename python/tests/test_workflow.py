"""The estimator among scikit-learn's tools (its common checks, a grid
search over folds that keep every group), cross-validation and StARS
(deterministic for any number of jobs, stoppable), progress, and the
optional sparse and graph results."""
import os
import signal
import threading
import warnings

import numpy as np
import pytest

import vorn
from vorn import _resample


def labelled_data(seed=1, p=8, n=(60, 50, 70)):
    """Three groups sharing a chain, the second with an extra edge; one data
    matrix with string labels."""
    rng = np.random.default_rng(seed)
    rows, labels = [], []
    for k, nk in enumerate(n):
        om = np.eye(p)
        for i in range(p - 1):
            om[i, i + 1] = om[i + 1, i] = 0.4
        if k == 1:
            om[0, 3] = om[3, 0] = 0.3
        rows.append(rng.standard_normal((nk, p)) @ np.linalg.cholesky(np.linalg.inv(om)).T + k)
        labels += ["abc"[k]] * nk
    order = rng.permutation(sum(n))  # the groups interleaved, as data arrive
    return np.vstack(rows)[order], np.array(labels)[order]


def test_scikit_learn_common_checks():
    from sklearn.utils.estimator_checks import check_estimator

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_estimator(vorn.JointGraphicalLasso())
    skipped = {str(w.message).split()[1] for w in caught
               if type(w.message).__name__ == "SkipTestWarning"}
    assert skipped == set(vorn._estimator.ESTIMATOR_CHECKS_THAT_DO_NOT_APPLY)


def test_labels_and_list_give_the_same_fit():
    X, y = labelled_data()
    by_label = vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05).fit(X, y)
    as_list = vorn.JointGraphicalLasso(0.2, 0.1, tau=0.05).fit([X[y == g] for g in "abc"])
    assert by_label.groups_ == ["a", "b", "c"]
    assert np.array_equal(by_label.precision_, as_list.precision_)
    assert isinstance(by_label.n_iter_, int) and by_label.n_iter_ == (
        by_label.fit_report_["sweeps_all_ones"] + by_label.fit_report_["sweeps_passes"])
    # The score of rows with labels is the score of the same rows as a list.
    assert by_label.score(X[:40], y[:40]) == as_list.score([X[:40][y[:40] == g] for g in "abc"])


def test_score_is_the_held_out_likelihood_cross_validation_sums(monkeypatch):
    # With the folds of StratifiedKFold in both, the fold scores of the
    # single fits add up to what vorn.select(path, "cv") maximises; the
    # fits differ only by their start (warm or cold), well below tol. A path's
    # points are fitted as the estimator fits (to tol, exact zeros).
    from sklearn.model_selection import StratifiedKFold

    X, y = labelled_data(seed=2)
    splits = list(StratifiedKFold(4).split(X, y))
    groups = [X[y == g] for g in "abc"]
    pos = [np.flatnonzero(y == g) for g in "abc"]
    ids = [np.empty(len(r), dtype=np.int64) for r in pos]
    for f, (_, test) in enumerate(splits):
        for k, r in enumerate(pos):
            ids[k][np.isin(r, test)] = f
    monkeypatch.setattr(_resample, "fold_ids", lambda n, folds, rng: ids)
    levels = dict(lambda1=[0.4, 0.15], lambda2=[0.2, 0.05], tau=0.05, tol=1e-10)
    pa = vorn.path(groups, **levels)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sel = vorn.select(pa, "cv", folds=4)
    for a, l1 in enumerate(levels["lambda1"]):
        for b, l2 in enumerate(levels["lambda2"]):
            est = vorn.JointGraphicalLasso(l1, l2, tau=0.05, tol=1e-10)
            total = sum(est.fit(X[tr], y[tr]).score(X[te], y[te]) for tr, te in splits)
            np.testing.assert_allclose(total, sel.selection_["loglik"][a, b], rtol=1e-7)


def test_grid_search_over_stratified_folds():
    from sklearn.model_selection import GridSearchCV, StratifiedKFold

    X, y = labelled_data(seed=3)
    grid = {"lambda1": [0.6, 0.2, 0.05], "lambda2": [0.1, 0.01]}
    search = GridSearchCV(vorn.JointGraphicalLasso(), grid, cv=StratifiedKFold(5),
                          n_jobs=2).fit(X, y)
    best = search.best_params_
    scores = search.cv_results_["mean_test_score"]
    assert np.all(np.isfinite(scores)) and len(set(scores)) == len(scores)
    # Its score at the best point is the mean over the folds, refitted here.
    mean = np.mean([vorn.JointGraphicalLasso(**best).fit(X[tr], y[tr]).score(X[te], y[te])
                    for tr, te in StratifiedKFold(5).split(X, y)])
    assert mean == search.best_score_
    assert np.array_equal(search.best_estimator_.precision_,
                          vorn.JointGraphicalLasso(**best).fit(X, y).precision_)


@pytest.mark.parametrize("criterion", ["cv", "stars"])
def test_resampling_gives_the_same_result_for_any_n_jobs(criterion):
    X, y = labelled_data(seed=4)
    pa = vorn.path(X, y=y, nlambda1=4, nlambda2=2, tau=[0.05, np.inf])
    kw = dict(folds=3) if criterion == "cv" else dict(subsamples=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        runs = [vorn.select(pa, criterion, random_state=11, n_jobs=j, **kw).selection_
                for j in (1, 3, -1)]
        other = vorn.select(pa, criterion, random_state=12, **kw).selection_
    for r in runs[1:]:
        assert np.array_equal(r["values"], runs[0]["values"]) and r["index"] == runs[0]["index"]
    assert not np.array_equal(other["values"], runs[0]["values"])


def test_resampling_on_a_dask_cluster_equals_the_sequential_result(monkeypatch):
    # Under joblib's dask backend the refits run on the workers of a local
    # cluster (n_jobs None: the backend's), with the sequential bits.
    distributed = pytest.importorskip("distributed")
    import joblib
    X, y = labelled_data(seed=4)
    pa = vorn.path(X, y=y, nlambda1=4, nlambda2=2, tau=[0.05, np.inf])
    cases = (("cv", dict(folds=3)), ("stars", dict(subsamples=6)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = [vorn.select(pa, c, random_state=11, n_jobs=1, **kw).selection_ for c, kw in cases]
        where, refit = [], vorn.Path._refit

        def located_refit(self, data, threads=None):
            where.append(distributed.get_worker().address)  # raises outside a worker
            return refit(self, data, threads)

        monkeypatch.setattr(vorn.Path, "_refit", located_refit)
        with distributed.Client(processes=False, n_workers=2, threads_per_worker=2,
                                dashboard_address=None), joblib.parallel_backend("dask"):
            got = [vorn.select(pa, c, random_state=11, **kw).selection_ for c, kw in cases]
    assert len(where) == 3 + 6
    for w, g in zip(want, got):
        assert g["index"] == w["index"]
        for key in ("values", "loglik", "instability", "frequency"):
            if key in w:
                assert np.array_equal(g[key], w[key]), key


def test_stars_on_whole_samples_is_stable_everywhere():
    # Subsamples of the full size are the data themselves: every edge has
    # frequency 0 or 1, the instability is 0, and the least penalised
    # point is chosen.
    X, y = labelled_data(seed=5)
    pa = vorn.path(X, y=y, nlambda1=3, nlambda2=2, tau=0.05)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sel = vorn.select(pa, "stars", subsamples=3, size=list(pa.n_samples)).selection_
    assert np.all(sel["values"] == 0)
    assert sel["index"] == (2, 1)
    assert set(np.unique(sel["frequency"])) <= {0.0, 1.0}


def test_progress_of_folds_and_subsamples():
    X, y = labelled_data(seed=6)
    pa = vorn.path(X, y=y, lambda1=[0.3, 0.1], lambda2=[0.05], tau=0.05)
    for criterion, what in (("cv", "fold"), ("stars", "subsample")):
        seen = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            vorn.select(pa, criterion, folds=3, subsamples=3, n_jobs=2, random_state=1,
                        progress=lambda done, total, unit: seen.append((done, total, unit)))
        assert seen == [(1, 3, what), (2, 3, what), (3, 3, what)]
    # A tqdm bar (installed here) draws on stderr.
    pytest.importorskip("tqdm")
    import contextlib
    import io
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        vorn.path(X, y=y, nlambda1=2, nlambda2=2, progress=True)
    assert "4/4" in err.getvalue()


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_ctrl_c_during_cross_validation_stops_every_refit(monkeypatch, n_jobs):
    # SIGINT once the first refit has started: the refits in flight stop
    # (on worker threads through the library's interrupt hook), none is left
    # running, and the next call works as usual.
    rng = np.random.default_rng(7)
    groups = [rng.standard_normal((300, 120)) for _ in range(2)]
    pa = vorn.path(groups, lambda1=[0.5], lambda2=[0.1], tau=0.05)
    finished, workers, started = [], [], threading.Event()
    refit = vorn.Path._refit

    def long_refit(self, data, threads=None):
        # A refit long enough to be caught in flight: a fine grid.
        workers.append(threading.current_thread())
        if not started.is_set():
            started.set()
            threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        out = vorn.path(data, lambda1=np.geomspace(0.3, 0.02, 30), lambda2=[0.1, 0.01],
                        tau=0.05, threads=threads)
        finished.append(1)
        return out

    monkeypatch.setattr(vorn.Path, "_refit", long_refit)
    with pytest.raises(KeyboardInterrupt):
        vorn.select(pa, "cv", folds=4, n_jobs=n_jobs, random_state=0)
    assert not finished
    assert workers and not any(t.is_alive() for t in workers if t is not threading.main_thread())
    monkeypatch.setattr(vorn.Path, "_refit", refit)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert vorn.select(pa, "cv", folds=3, n_jobs=n_jobs, random_state=0).selection_


def test_sparse_and_graph_results():
    sparse = pytest.importorskip("scipy.sparse")
    nx = pytest.importorskip("networkx")
    X, y = labelled_data(seed=8)
    est = vorn.JointGraphicalLasso(0.25, 0.1, tau=0.05).fit(X, y)
    mats = est.sparse_precision()
    for k, m in enumerate(mats):
        assert sparse.issparse(m) and m.nnz == est.precision_.shape[1] + 2 * len(est.edges_[k])
        dense = est.precision_[k].copy()
        keep = np.eye(len(dense), dtype=bool)
        keep[tuple(est.edges_[k].T)] = keep[tuple(est.edges_[k][:, ::-1].T)] = True
        assert np.array_equal(m.toarray(), np.where(keep, dense, 0.0))
    g = est.to_networkx("b")
    assert isinstance(g, nx.Graph) and g.number_of_nodes() == X.shape[1]
    assert sorted(g.edges()) == sorted((f"V{i}", f"V{j}") for i, j in est.edges_[1])
    i, j = est.edges_[1][0]
    o = est.precision_[1]
    assert g.edges[f"V{i}", f"V{j}"]["partial_correlation"] == -o[i, j] / np.sqrt(o[i, i] * o[j, j])
