"""Malformed input raises TypeError or ValueError naming the argument, before
any native call; nothing crashes the interpreter."""
import numpy as np
import pytest

import vorn

rng = np.random.default_rng(2)
X = [rng.standard_normal((30, 4)), rng.standard_normal((25, 4))]
S = [np.cov(x, rowvar=False) for x in X]
JGL = vorn.JointGraphicalLasso


def fit(*args, **kw):
    return lambda: JGL(*args, **kw).fit(X)


def with_nan():
    x = [m.copy() for m in X]
    x[1][3, 2] = np.nan
    return x


def constant_column():
    x = [m.copy() for m in X]
    x[0][:, 1] = 5.0
    return x


def asymmetric():
    s = [m.copy() for m in S]
    s[0][0, 1] += 0.5
    return s


def indefinite():
    s = [m.copy() for m in S]
    s[0][0, 1] = s[0][1, 0] = 2 * np.sqrt(s[0][0, 0] * s[0][1, 1])
    return s


def zero_variance():
    s = [m.copy() for m in S]
    s[1][2, 2] = 0.0
    return s


CASES = [
    # (what, call, exception, words in the message)
    ("Xs not a list", lambda: JGL(0.1, 0.1).fit(5.0), TypeError, "Xs"),
    ("Xs empty", lambda: JGL(0.1, 0.1).fit([]), ValueError, "Xs"),
    ("group not numeric", lambda: JGL(0.1, 0.1).fit([X[0], [["a"] * 4] * 5]), TypeError, "Xs[1]"),
    ("group of booleans", lambda: JGL(0.1, 0.1).fit([X[0], X[1] > 0]), TypeError,
     "Xs[1] must be a numeric data matrix (got a boolean matrix (25 x 4))"),
    ("group of strings", lambda: JGL(0.1, 0.1).fit([X[0], np.full((5, 4), "a")]), TypeError,
     "(got a string matrix (5 x 4))"),
    ("group one-dimensional", lambda: JGL(0.1, 0.1).fit([X[0], X[1][:, 0]]), ValueError, "Xs[1]"),
    ("NaN in data", lambda: JGL(0.1, 0.1).fit(with_nan()), ValueError, "Xs[1]"),
    ("infinite data", lambda: JGL(0.1, 0.1).fit([X[0] * np.inf, X[1]]), ValueError, "Xs[0]"),
    ("mismatched columns", lambda: JGL(0.1, 0.1).fit([X[0], X[1][:, :3]]), ValueError,
     "same number of variables"),
    ("one variable", lambda: JGL(0.1, 0.1).fit([x[:, :1] for x in X]), ValueError, "at least 2"),
    ("one observation", lambda: JGL(0.1, 0.1).fit([X[0], X[1][:1]]), ValueError, "Xs[1]"),
    ("constant variable", lambda: JGL(0.1, 0.1).fit(constant_column()), ValueError, "constant"),
    ("covariance not square", lambda: JGL(0.1, 0.1).fit([S[0][:3], S[1]], covariance=True),
     ValueError, "square"),
    ("covariance asymmetric", lambda: JGL(0.1, 0.1).fit(asymmetric(), covariance=True),
     ValueError, "symmetric"),
    ("covariance indefinite", lambda: JGL(0.1, 0.1).fit(indefinite(), covariance=True),
     ValueError, "positive semi-definite"),
    ("standardize not a flag", fit(0.1, 0.1, standardize=1), TypeError, "standardize"),
    ("threads zero", fit(0.1, 0.1, threads=0), ValueError, "threads"),
    ("path tau repeated", lambda: vorn.path(X, tau=[0.1, 0.1]), ValueError, "tau"),
    ("path tau of strings", lambda: vorn.path(X, tau=["a"]), TypeError, "tau"),
    ("covariance zero variance", lambda: JGL(0.1, 0.1).fit(zero_variance(), covariance=True),
     ValueError, "variance <= 0"),
    ("covariance flag", lambda: JGL(0.1, 0.1).fit(X, covariance="yes"), TypeError, "covariance"),
    ("lambda1 negative", fit(-0.1, 0.1), ValueError, "lambda1"),
    ("lambda1 NaN", fit(np.nan, 0.1), ValueError, "lambda1"),
    ("lambda1 infinite", fit(np.inf, 0.1), ValueError, "lambda1"),
    ("lambda1 a string", fit("0.1", 0.1), TypeError, "lambda1"),
    ("lambda1 a vector", fit(np.array([0.1, 0.2]), 0.1), TypeError, "lambda1"),
    ("lambda1 boolean", fit(True, 0.1), TypeError, "lambda1"),
    ("lambda2 negative", fit(0.1, -1), ValueError, "lambda2"),
    ("lambda2 None", fit(0.1, None), TypeError, "lambda2"),
    ("tau NaN", fit(0.1, 0.1, tau=np.nan), ValueError, "tau"),
    ("tau a list", fit(0.1, 0.1, tau=[0.1]), TypeError, "tau"),
    ("tol zero", fit(0.1, 0.1, tol=0), ValueError, "tol"),
    ("tol infinite", fit(0.1, 0.1, tol=np.inf), ValueError, "tol"),
    ("edge_tol negative", fit(0.1, 0.1, edge_tol=-1), ValueError, "edge_tol"),
    ("pairs unknown word", fit(0.1, 0.1, pairs="all"), ValueError, "pairs"),
    ("pairs wrong shape", fit(0.1, 0.1, pairs=[0, 1]), ValueError, "pairs"),
    ("pairs out of range", fit(0.1, 0.1, pairs=[[0, 2]]), ValueError, "pairs"),
    ("pairs negative", fit(0.1, 0.1, pairs=[[-1, 0]]), ValueError, "pairs"),
    ("pairs self", fit(0.1, 0.1, pairs=[[1, 1]]), ValueError, "pairs"),
    ("pairs twice", fit(0.1, 0.1, pairs=[[0, 1], [1, 0]]), ValueError, "pairs"),
    ("pairs fractional", fit(0.1, 0.1, pairs=[[0, 0.5]]), ValueError, "pairs"),
    ("pairs strings", fit(0.1, 0.1, pairs=[["a", "b"]]), TypeError, "pairs"),
    ("weights unknown word", fit(0.1, 0.1, weights="size"), ValueError, "weights"),
    ("weights wrong length", fit(0.1, 0.1, weights=[1, 2, 3]), ValueError, "weights"),
    ("weights zero", fit(0.1, 0.1, weights=[1, 0]), ValueError, "weights"),
    ("weights NaN", fit(0.1, 0.1, weights=[1, np.nan]), ValueError, "weights"),
    ("sample.size from covariances",
     lambda: JGL(0.1, 0.1, weights="sample.size").fit(S, covariance=True), ValueError, "weights"),
    ("split not a flag", fit(0.1, 0.1, split="yes"), TypeError, "split"),
    ("split without complete pairs",
     lambda: JGL(0.1, 0.1, pairs=np.zeros((0, 2)), split=True).fit(X), ValueError, "split"),
    ("split with negative tau", fit(0.1, 0.1, tau=-1, split=True), ValueError, "split"),
    ("start of wrong type", lambda: JGL(0.1, 0.1).fit(X, start=np.eye(4)), TypeError, "start"),
    ("start wrong count", lambda: JGL(0.1, 0.1).fit(X, start={"omega": [np.eye(4)]}),
     ValueError, "start"),
    ("start wrong shape", lambda: JGL(0.1, 0.1).fit(X, start={"omega": [np.eye(3)] * 2}),
     ValueError, "start"),
    ("start not positive definite",
     lambda: JGL(0.1, 0.1).fit(X, start={"omega": [-np.eye(4)] * 2}), ValueError, "positive definite"),
    ("start sigma not the inverse",
     lambda: JGL(0.1, 0.1).fit(X, start={"omega": [np.eye(4)] * 2, "sigma": [2 * np.eye(4)] * 2}),
     ValueError, "inverse"),
    # paths
    ("path lambda1 grid negative", lambda: vorn.path(X, lambda1=[0.1, -0.1]), ValueError, "lambda1"),
    ("path lambda2 grid empty", lambda: vorn.path(X, lambda2=[]), ValueError, "lambda2"),
    ("path lambda1 grid of strings", lambda: vorn.path(X, lambda1=["a"]), TypeError, "lambda1"),
    ("path nlambda1 zero", lambda: vorn.path(X, nlambda1=0), ValueError, "nlambda1"),
    ("path nlambda2 fractional", lambda: vorn.path(X, nlambda2=2.5), ValueError, "nlambda2"),
    ("path ratio above one", lambda: vorn.path(X, lambda_min_ratio=2), ValueError,
     "lambda_min_ratio"),
    ("path max_pass negative", lambda: vorn.path(X, max_pass=-1), ValueError, "max_pass"),
    ("path tau NaN", lambda: vorn.path(X, tau=np.nan), ValueError, "tau"),
    ("path grid too large", lambda: vorn.path(X, nlambda1=10**9), ValueError, "too large"),
    ("groups too large for 32-bit counts (dense results)",
     lambda: JGL(0.1, 0.1, sparse=False).fit([np.eye(2, 46341)] * 2), ValueError, "too large"),
    # screening and selection
    ("screen rule", lambda: vorn.screen(X, 0.1, 0.1, rule="fast"), ValueError, "rule"),
    ("screen lambda1", lambda: vorn.screen(X, -1, 0.1), ValueError, "lambda1"),
    ("select not a path", lambda: vorn.select(X, "ebic"), TypeError, "path"),
    ("select criterion", lambda: vorn.select(PATH, "cv2"), ValueError, "criterion"),
    ("select gamma", lambda: vorn.select(PATH, "ebic", gamma=-1), ValueError, "gamma"),
    ("select covariances without n", lambda: vorn.select(COV_PATH, "bic"), ValueError, "n"),
    ("select n wrong length", lambda: vorn.select(COV_PATH, "bic", n=[10]), ValueError, "n"),
    ("path point out of range", lambda: PATH[5, 0], IndexError, "lambda1"),
    ("masked array", lambda: JGL(0.1, 0.1).fit([np.ma.masked_greater(X[0], 1.0), X[1]]),
     TypeError, "Xs[0] is a masked array"),
    ("lambda1_max of text", lambda: vorn.lambda1_max("covariances"), TypeError, "covs must be"),
    ("lambda1_max of a vector", lambda: vorn.lambda1_max(np.ones(3)), ValueError,
     "covs must be a stack"),
    ("lambda1_max of a list of 3 x 2 matrices", lambda: vorn.lambda1_max([np.ones((3, 2))]),
     ValueError, "covs must be a stack"),
    # one data matrix with group labels, estimator settings, results
    ("labels of the wrong length", lambda: JGL().fit(XY, LABELS[:-1]), ValueError, "one group label"),
    ("labels two-dimensional", lambda: JGL().fit(XY, np.ones((len(XY), 2))), ValueError, "y"),
    ("labels beside a list of groups", lambda: JGL().fit(X, [0, 1]), TypeError, "y"),
    ("labels NaN", lambda: JGL().fit(XY, np.where(LABELS == "b", np.nan, 1.0)), ValueError, "NaN"),
    ("labels of mixed types", lambda: JGL().fit(XY, np.array([1, "a"] * 27 + [1], dtype=object)),
     TypeError, "comparable"),
    ("one-dimensional X", lambda: JGL().fit(XY[:, 0]), ValueError, "reshape"),
    ("sparse X", lambda: JGL().fit(sparse_matrix()), TypeError, "sparse"),
    ("complex X", lambda: JGL().fit(XY * 1j), ValueError, "Complex"),
    ("covariance setting", lambda: JGL(covariance="yes").fit(X), ValueError, "precomputed"),
    ("score with an unknown label", lambda: JGL().fit(XY, LABELS).score(XY[:10], ["z"] * 10),
     ValueError, "'z'"),
    ("to_networkx unknown group", lambda: JGL().fit(XY, LABELS).to_networkx("z"), ValueError,
     "group"),
    ("progress not callable", lambda: vorn.path(X, nlambda1=2, nlambda2=1, progress="bar"),
     TypeError, "progress"),
    # cross-validation, StARS and the nonparanormal
    ("cv folds too many", lambda: vorn.select(PATH, "cv", folds=26), ValueError, "folds"),
    ("cv folds one", lambda: vorn.select(PATH, "cv", folds=1), ValueError, "folds"),
    ("cv folds fractional", lambda: vorn.select(PATH, "cv", folds=2.5), ValueError, "folds"),
    ("cv on covariances", lambda: vorn.select(COV_PATH, "cv"), ValueError, "covariances"),
    ("stars on covariances", lambda: vorn.select(COV_PATH, "stars"), ValueError, "covariances"),
    ("stars subsamples one", lambda: vorn.select(PATH, "stars", subsamples=1), ValueError,
     "subsamples"),
    ("stars beta above one half", lambda: vorn.select(PATH, "stars", beta=0.6), ValueError, "beta"),
    ("stars size too large", lambda: vorn.select(PATH, "stars", size=26), ValueError, "size"),
    ("stars size of two lengths", lambda: vorn.select(PATH, "stars", size=[5, 6, 7]), ValueError,
     "size"),
    ("n_jobs zero", lambda: vorn.select(PATH, "cv", n_jobs=0), ValueError, "n_jobs"),
    ("random_state of a wrong kind", lambda: vorn.select(PATH, "cv", random_state="seed"),
     TypeError, ""),
    ("npn method", lambda: vorn.npn(X, "ranks"), ValueError, "method"),
    ("npn thresh without truncation", lambda: vorn.npn(X, thresh=0.1), ValueError, "thresh"),
    ("npn thresh out of range", lambda: vorn.npn(X, "truncation", thresh=0.5), ValueError,
     "thresh"),
    ("npn constant variable", lambda: vorn.npn(constant_column()), ValueError, "constant"),
    ("npn one observation", lambda: vorn.npn(X[0][:1]), ValueError, "two observations"),
    ("npn empty list", lambda: vorn.npn([]), ValueError, "X"),
]

XY = np.vstack(X)
LABELS = np.array(["a"] * 30 + ["b"] * 25)


def sparse_matrix():
    from scipy import sparse
    return sparse.csr_matrix(XY)

PATH = vorn.path(X, nlambda1=2, nlambda2=2)
COV_PATH = vorn.path(S, nlambda1=2, nlambda2=1, covariance=True)


@pytest.mark.parametrize("what,call,exc,words", CASES, ids=[c[0] for c in CASES])
def test_malformed_input(what, call, exc, words):
    with pytest.raises(exc) as info:
        call()
    assert words in str(info.value)


def test_warnings_for_limits_and_missing_estimates():
    # One truncation pass allowed, and tau releases terms: the pass limit.
    with pytest.warns(vorn.ConvergenceWarning, match="grid points stopped.*larger max_pass"):
        pa = vorn.path(X, lambda1=[0.1], lambda2=[0.05], tau=0.01, max_pass=1)
    report = pa.n_iter_[0, 0]
    assert report["pass_limit"] and report["passes"] == 1
    assert not report["sweep_limit_all_ones"]
    wide = [rng.standard_normal((5, 8)), rng.standard_normal((20, 8))]
    with pytest.warns(UserWarning, match="fewer observations than variables"):
        JGL(0.0, 0.1).fit(wide)


def test_inner_limits_reported_and_warned():
    # No column solve stops at an inner limit here; a report with some gives
    # the warning's text (the counts are tested in the library's tests).
    report = JGL(0.2, 0.1).fit(X).fit_report_
    assert report["multiplier_limits"] == 0 and report["descent_limits"] == 0
    from vorn import _fit
    msg = _fit.limit_message(dict(report, multiplier_limits=3, descent_limits=1), 0.2, 0.1,
                             "a larger tau")
    assert msg.startswith("the fit at lambda1 = 0.2, lambda2 = 0.1 had column solves stopped")
    assert "(3 at the pass limit of the method of multipliers, 1 at" in msg
    assert _fit.limit_message(report, 0.2, 0.1, "a larger tau") is None


def test_covariances_given_as_data_warn():
    # Every group square, symmetric and positive semi-definite: covariances.
    with pytest.warns(UserWarning, match="look like covariance matrices.*covariance=True"):
        JGL(0.2, 0.1).fit(S)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        JGL(0.2, 0.1).fit(S, covariance=True)
        JGL(0.2, 0.1).fit([S[0], X[1]])


def test_fit_before_use_and_score():
    with pytest.raises(AttributeError, match="not fitted"):
        JGL(0.1, 0.1).score(X)
    est = JGL(0.1, 0.1).fit(X)
    with pytest.raises(ValueError, match="3 features, but the fitted groups have 4"):
        est.score([x[:, :3] for x in X])
    with pytest.raises(ValueError, match="2 groups"):
        est.score(X[:1])
    assert np.isfinite(est.score(X))


def test_native_layer_rejects_bad_shapes():
    from vorn import _core

    eye = np.stack([np.eye(4)] * 2)
    pairs = np.array([[0, 1]], dtype=np.intc)
    w = np.ones(2)
    with pytest.raises(ValueError):
        _core.fit(eye, eye[:1], eye, 0.1, 0.1, 0.0, pairs, w, 1e-5, False, 1)
    with pytest.raises(ValueError):
        _core.fit(eye, eye, eye, 0.1, 0.1, 0.0, np.array([[0, 7]], dtype=np.intc), w, 1e-5, False, 1)
    with pytest.raises(ValueError):
        _core.screen(eye, 0.1, 0.1, w, "other")
    with pytest.raises(TypeError):
        _core.fit(eye, eye, eye, "a", 0.1, 0.0, pairs, w, 1e-5)
