"""The Python package and the R package give the same bits on one seeded
fixture: covariances formed from data, fits (plain and split), a path with
its default grid and EBIC's choice, a path over two tau levels on the
correlation scale and BIC's choice, both screening rules; and the
nonparanormal transform to 1e-12; a sparse path of data whose default grid
ends where no component is too large, and EBIC on it; a sparse path of
data whose default grid is cut at the edge cap. R runs as a
subprocess with the package installed by scripts/test-python.sh (library in
VORN_R_LIBRARY); both processes must load the same BLAS, which that script
arranges (LD_LIBRARY_PATH for Python, R_LD_LIBRARY_PATH for R)."""
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import vorn

from test_sparse import block_data

R_LIB = os.environ.get("VORN_R_LIBRARY")
pytestmark = pytest.mark.skipif(
    not R_LIB or shutil.which("Rscript") is None,
    reason="needs Rscript and the R package installed in VORN_R_LIBRARY")

R_SCRIPT = r"""
args <- commandArgs(TRUE)
dir <- args[1]
library(Vorn, lib.loc = args[2])
dims <- readBin(file.path(dir, "dims.bin"), "integer", 10)
L <- dims[1]; p <- dims[2]; n <- dims[3:(2 + L)]
raw <- readBin(file.path(dir, "data.bin"), "double", sum(n) * p)
x <- list(); off <- 0
for (k in seq_len(L)) {
  # Python writes each group row-major (n_k x p).
  x[[k]] <- matrix(raw[off + seq_len(n[k] * p)], n[k], p, byrow = TRUE)
  off <- off + n[k] * p
}
out <- file(file.path(dir, "r.bin"), "wb")
put <- function(mats) writeBin(unlist(lapply(mats, function(m) as.vector(t(m)))), out)
covs <- lapply(x, function(m) {
  s <- crossprod(sweep(m, 2L, colMeans(m))) / nrow(m); (s + t(s)) / 2 })
put(covs)
f1 <- vorn_fit(x, 0.3, 0.08, tau = 0.05)                       # split
put(f1$omega); put(f1$sigma); put(f1$omega_l1); put(f1$sigma_l1)
writeBin(as.double(f1$components), out)
f2 <- vorn_fit(x, 0.12, 0.05, tau = 0.02, pairs = "chain", weights = "sample.size")
put(f2$omega); put(f2$sigma); put(f2$omega_l1); put(f2$sigma_l1)
f3 <- vorn_fit(covs, 0.15, 0.1, tau = Inf, covariance = TRUE, weights = c(1, 2, 0.5),
               split = FALSE)
put(f3$omega); put(f3$omega_l1)
pa <- vorn_path(x, nlambda1 = 4, nlambda2 = 3, tau = 0.05, max_pass = 5)
writeBin(c(pa$lambda1, pa$lambda2), out)
for (fit in pa$fits) { put(fit$omega); put(fit$omega_l1) }
sel <- vorn_select(pa, "ebic")
writeBin(as.double(c(sel$selection$index - 1L, t(sel$selection$df))), out)
pb <- vorn_path(x, lambda1 = c(0.5, 0.3), lambda2 = c(0.1, 0.02), tau = c(0.05, Inf),
                standardize = TRUE)
for (fit in pb$fits) put(fit$omega)
writeBin(as.double(vorn_select(pb, "bic")$selection$index - 1L), out)
s1 <- vorn_screen(x, 0.25, 0.08)
s2 <- vorn_screen(x, 0.2, 0.05, rule = "sorted", weights = "sample.size")
writeBin(as.double(c(t(s1$keep), s1$components - 1L, t(s2$keep))), out)
# The nonparanormal on data with ties (rounded), and a fit after it.
xr <- lapply(x, round, 1)
put(vorn_npn(xr, "shrinkage")); put(vorn_npn(xr, "truncation"))
put(vorn_npn(xr, "truncation", thresh = 0.05)); put(vorn_npn(xr, "skeptic"))
put(vorn_fit(x, 0.2, 0.05, tau = 0.05, transform = "npn")$omega)
# A sparse path of data whose default grid ends where no component of its
# screening has more than 4 variables, and EBIC on it.
options(vorn.max_component = 4)
pc <- suppressMessages(vorn_path(x, nlambda1 = 4, nlambda2 = 2, tau = 0.05, sparse = TRUE))
writeBin(c(pc$lambda1, pc$lambda2), out)
for (fit in pc$fits) { put(lapply(fit$omega, as.matrix)); put(lapply(fit$omega_l1, as.matrix)) }
sc <- suppressWarnings(vorn_select(pc, "ebic"))
writeBin(as.double(c(sc$selection$index - 1L, t(sc$selection$df), t(sc$selection$values))), out)
# How the passes of the fits and of path pa's points ended.
ends <- c("none", "fixed_point", "no_weight_changed", "cycle", "pass_limit", "interrupted")
for (conv in c(list(f1$convergence, f2$convergence), lapply(pa$fits, `[[`, "convergence")))
  writeBin(as.double(c(conv$passes, conv$pass_sweeps, conv$settled_refits,
                       match(conv$pass_end, ends) - 1L)), out)
# A default path of small groups cut at the data's edge cap: the cut row's
# densest point fitted first (below the cap), then the row's chain up to its
# first point above it.
options(vorn.max_component = NULL)
cd <- readBin(file.path(dir, "cut_dims.bin"), "integer", 10)
raw <- readBin(file.path(dir, "cut.bin"), "double", sum(cd[-(1:2)]) * cd[2])
xc <- list(); off <- 0
for (k in seq_len(cd[1])) {
  xc[[k]] <- matrix(raw[off + seq_len(cd[2 + k] * cd[2])], cd[2 + k], cd[2], byrow = TRUE)
  off <- off + cd[2 + k] * cd[2]
}
pd <- suppressMessages(vorn_path(xc, nlambda1 = 6, lambda_min_ratio = 0.05,
                                 lambda2 = c(0.02, 2), tau = c(0.01, 0.05), sparse = TRUE))
writeBin(c(length(pd$lambda1), pd$lambda1), out)
for (fit in pd$fits) { put(lapply(fit$omega, as.matrix)); put(lapply(fit$omega_l1, as.matrix)) }
close(out)
"""


def fixture():
    """Three groups, p = 13: chains in blocks of four variables, a lone last
    variable, one extra edge in the second group, shifted means."""
    rng = np.random.default_rng(20261224)
    p, n = 13, (300, 250, 280)
    om = np.eye(p)
    for b in range(0, p, 4):
        for i in range(b, min(b + 3, p - 1)):
            om[i, i + 1] = om[i + 1, i] = 0.45
    xs = []
    for k, nk in enumerate(n):
        o = om.copy()
        if k == 1:
            o[0, 2] = o[2, 0] = 0.3
        r = np.linalg.cholesky(np.linalg.inv(o)).T
        xs.append(rng.standard_normal((nk, p)) @ r + k)
    return xs


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.fixture(scope="module")
def r_results(tmp_path_factory):
    d = tmp_path_factory.mktemp("rfix")
    xs = fixture()
    L, p = len(xs), xs[0].shape[1]
    np.array([L, p] + [x.shape[0] for x in xs], dtype=np.int32).tofile(d / "dims.bin")
    np.concatenate([x.ravel() for x in xs]).tofile(d / "data.bin")
    cut = block_data()
    np.array([len(cut), cut[0].shape[1]] + [x.shape[0] for x in cut],
             dtype=np.int32).tofile(d / "cut_dims.bin")
    np.concatenate([x.ravel() for x in cut]).tofile(d / "cut.bin")
    (d / "run.R").write_text(R_SCRIPT)
    subprocess.run(["Rscript", "--vanilla", str(d / "run.R"), str(d), R_LIB], check=True,
                   timeout=600)
    return xs, np.fromfile(d / "r.bin", dtype=np.float64)


class Reader:
    def __init__(self, v):
        self.v, self.at = v, 0

    def take(self, *shape):
        n = int(np.prod(shape))
        out = self.v[self.at:self.at + n].reshape(shape)
        self.at += n
        return out


def test_python_equals_r_bit_for_bit(r_results):
    xs, v = r_results
    L, p = len(xs), xs[0].shape[1]
    r = Reader(v)
    stack = (L, p, p)

    covs = r.take(*stack)
    f1 = vorn.JointGraphicalLasso(0.3, 0.08, tau=0.05).fit(xs)
    assert same_bits(f1.sample_covariance_, covs), "covariances"
    assert f1.components_ is not None and f1.components_.max() >= 2
    for name in ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_"):
        assert same_bits(getattr(f1, name), r.take(*stack)), "split fit " + name
    assert np.array_equal(f1.components_, r.take(p) - 1)

    f2 = vorn.JointGraphicalLasso(0.12, 0.05, tau=0.02, pairs="chain",
                                  weights="sample.size").fit(xs)
    assert f2.components_ is None
    for name in ("precision_", "covariance_", "precision_all_ones_", "covariance_all_ones_"):
        assert same_bits(getattr(f2, name), r.take(*stack)), "chain fit " + name
    # The truncation released something: the final fit is not the all-ones fit.
    assert not np.array_equal(f2.precision_, f2.precision_all_ones_)

    f3 = vorn.JointGraphicalLasso(0.15, 0.1, weights=[1, 2, 0.5], split=False).fit(
        list(covs), covariance=True)
    assert same_bits(f3.precision_, r.take(*stack))
    assert same_bits(f3.precision_all_ones_, r.take(*stack))

    pa = vorn.path(xs, nlambda1=4, nlambda2=3, tau=0.05, max_pass=5)
    assert same_bits(np.concatenate([pa.lambda1, pa.lambda2]), r.take(7))
    for a in range(4):
        for b in range(3):
            assert same_bits(pa.precision_[a, b], r.take(*stack)), ("path", a, b)
            assert same_bits(pa.precision_all_ones_[a, b], r.take(*stack)), ("path l1", a, b)
    with pytest.warns(UserWarning, match="smallest lambda1"):
        sel = vorn.select(pa, "ebic")
    assert tuple(sel.selection_["index"]) == tuple(r.take(2).astype(int))
    assert np.array_equal(sel.selection_["df"], r.take(4, 3))

    pb = vorn.path(xs, lambda1=[0.5, 0.3], lambda2=[0.1, 0.02], tau=[0.05, np.inf],
                   standardize=True)
    assert pb.precision_.shape == (2, 2, 2, L, p, p)
    for t in range(2):  # R's order: tau outer, then lambda1, then lambda2
        for a in range(2):
            for b in range(2):
                assert same_bits(pb.precision_[a, b, t], r.take(*stack)), ("tau path", a, b, t)
    with pytest.warns(UserWarning, match="extend the grid"):
        chosen = vorn.select(pb, "bic")
    assert tuple(chosen.selection_["index"]) == tuple(r.take(3).astype(int))

    s1 = vorn.screen(xs, 0.25, 0.08)
    s2 = vorn.screen(xs, 0.2, 0.05, rule="sorted", weights="sample.size")
    assert np.array_equal(s1.keep, r.take(p, p) != 0)
    assert np.array_equal(s1.components, r.take(p))
    assert np.array_equal(s2.keep, r.take(p, p) != 0)

    # The transform agrees with R's to 1e-12 (R's normal quantile rounds a
    # few of its last bits differently).
    xr = [np.round(x, 1) for x in xs]
    for method, kw in (("shrinkage", {}), ("truncation", {}), ("truncation", {"thresh": 0.05})):
        ours = vorn.npn(xr, method, **kw)
        for k, x in enumerate(xs):
            theirs = r.take(x.shape[0], p)
            np.testing.assert_allclose(ours[k], theirs, rtol=0, atol=1e-12, err_msg=method)
    np.testing.assert_allclose(vorn.npn(xr, "skeptic"), r.take(*stack), rtol=0, atol=1e-12)
    npn_fit = vorn.JointGraphicalLasso(0.2, 0.05, tau=0.05).fit(vorn.npn(xs))
    np.testing.assert_allclose(npn_fit.precision_, r.take(*stack), rtol=0, atol=1e-9)

    with pytest.MonkeyPatch.context() as m:
        m.setattr(vorn._estimator, "MAX_COMPONENT", 4)
        with pytest.warns(UserWarning, match="grid ends at"):
            pc = vorn.path(xs, nlambda1=4, nlambda2=2, tau=0.05, sparse=True)
    assert same_bits(np.concatenate([pc.lambda1, pc.lambda2]), r.take(6)), "capped grid"
    for a in range(4):
        for b in range(2):
            for name in ("precision_", "precision_all_ones_"):
                got = np.stack([g.toarray() for g in getattr(pc, name)[a, b]])
                assert same_bits(got, r.take(*stack)), ("capped path " + name, a, b)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc = vorn.select(pc, "ebic")
    assert tuple(sc.selection_["index"]) == tuple(r.take(2).astype(int))
    assert np.array_equal(sc.selection_["df"], r.take(4, 2))
    # The criterion's log determinants and traces are summed in each
    # package's own order on the sparse blocks: equal to rounding.
    np.testing.assert_allclose(sc.selection_["values"], r.take(4, 2), rtol=1e-12, atol=0)

    # Both packages report the same passes and how they ended.
    ends = ("none", "fixed_point", "no_weight_changed", "cycle", "pass_limit", "interrupted")
    reports = [f1.fit_report_, f2.fit_report_] + [pa.n_iter_[a, b] for a in range(4)
                                                  for b in range(3)]
    for rep in reports:
        got = (rep["passes"], rep["sweeps_passes"], rep["settled_refits"],
               ends.index(rep["pass_end"]))
        assert got == tuple(r.take(4).astype(int))
    assert f2.fit_report_["pass_end"] in ("fixed_point", "no_weight_changed")
    xc = block_data()
    with pytest.warns(UserWarning, match="more than the data can support"):
        pd = vorn.path(xc, nlambda1=6, lambda_min_ratio=0.05, lambda2=[0.02, 2.0],
                       tau=[0.01, 0.05], sparse=True)
    kept = int(r.take(1)[0])
    assert 1 < kept < 6 and same_bits(pd.lambda1, r.take(kept)), "cut grid"
    cstack = (len(xc), xc[0].shape[1], xc[0].shape[1])
    for t in range(2):
        for a in range(kept):
            for b in range(2):
                for name in ("precision_", "precision_all_ones_"):
                    got = np.stack([g.toarray() for g in getattr(pd, name)[a, b, t]])
                    assert same_bits(got, r.take(*cstack)), ("cut path " + name, a, b, t)
    assert r.at == v.size
