"""Seconds from Python: one graph against scikit-learn's graphical_lasso at
equal accuracy, and a fused fit of three groups.

    PYTHONPATH=<where vorn is installed> /usr/bin/python3 bench/bench_python.py [reps]

Accuracy is the largest violation of the optimality conditions (KKT) of the
graphical lasso at the returned precision matrix, with its inverse taken
afresh by LAPACK: |s_ij - sigma_ij + alpha sign(omega_ij)| where omega_ij is
nonzero, max(|s_ij - sigma_ij| - alpha, 0) where it is zero, |s_ii - sigma_ii|
on the diagonal, alpha = lambda1 / 2 (scikit-learn's penalty is alpha on
every off-diagonal entry, both triangles; the library's lambda1 / 2). Vorn
runs at its default tolerance and at a tight one; scikit-learn's tolerances
(tol = enet_tol) are tightened until its violation is at most Vorn's, and
that run is timed. Both solve from the same covariance matrix.
"""
import sys
import time
import warnings

import numpy as np

import vorn


def chain_data(p, n, seed, groups=1):
    """Groups sharing a chain graph with 0.4 between neighbours; group k > 0
    also links variable k to variable k + 2 (0.3)."""
    rng = np.random.default_rng(seed)
    xs = []
    for k in range(groups):
        om = np.eye(p)
        for i in range(p - 1):
            om[i, i + 1] = om[i + 1, i] = 0.4
        if k > 0:
            om[k, k + 2] = om[k + 2, k] = 0.3
        xs.append(rng.standard_normal((n, p)) @ np.linalg.cholesky(np.linalg.inv(om)).T)
    return xs


def kkt(omega, s, alpha):
    sigma = np.linalg.inv(omega)
    g = s - sigma
    off = ~np.eye(s.shape[0], dtype=bool)
    nz = off & (omega != 0)
    z = off & (omega == 0)
    v = [np.max(np.abs(np.diag(g)))]
    if nz.any():
        v.append(np.max(np.abs(g[nz] + alpha * np.sign(omega[nz]))))
    if z.any():
        v.append(max(0.0, np.max(np.abs(g[z])) - alpha))
    return max(v)


def best_of(reps, f):
    times = []
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def one_graph(p, reps):
    from sklearn.covariance import graphical_lasso

    x = chain_data(p, 2 * p, seed=p)
    s = vorn.JointGraphicalLasso(0.1, 0).fit(x).sample_covariance_[0]
    lambda1 = 0.4
    alpha = lambda1 / 2
    print("p = %d, n = %d, L = 1, lambda1 = %g (alpha = %g)" % (p, 2 * p, lambda1, alpha))
    for tol in (1e-5, 1e-9):
        for split in (False, None):
            t_v, est = best_of(reps, lambda: vorn.JointGraphicalLasso(
                lambda1, 0, tol=tol, split=split, threads=1).fit([s], covariance=True))
            acc = kkt(est.precision_[0], s, alpha)
            edges = len(est.edges_[0])
            t_s, used, acc_s = None, None, None
            for stol in (1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    _, prec = graphical_lasso(s, alpha, tol=stol, enet_tol=stol, max_iter=1000)
                a = kkt(prec, s, alpha)
                if a <= acc:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        t_s, _ = best_of(reps, lambda: graphical_lasso(
                            s, alpha, tol=stol, enet_tol=stol, max_iter=1000))
                    used, acc_s = stol, a
                    break
            label = "split" if split is None else "unsplit"
            if t_s is None:
                print("  vorn tol=%g %-7s %.3f s  KKT %.1e  edges %d | sklearn never as "
                      "accurate" % (tol, label, t_v, acc, edges))
            else:
                print("  vorn tol=%g %-7s %.3f s  KKT %.1e  edges %d | sklearn tol=%g %.3f s "
                      "KKT %.1e | ratio %.1f" % (tol, label, t_v, acc, edges, used, t_s, acc_s,
                                                 t_s / t_v))


def fused(p, reps):
    xs = chain_data(p, 100, seed=7, groups=3)
    print("p = %d, n = 100 per group, L = 3, pairs complete" % p)
    for lambda1, lambda2, tau in ((0.4, 0.1, np.inf), (0.4, 0.1, 0.1), (0.2, 0.05, np.inf)):
        for threads in (1, None):
            t, est = best_of(reps, lambda: vorn.JointGraphicalLasso(
                lambda1, lambda2, tau=tau, threads=threads).fit(xs))
            print("  lambda1 %g lambda2 %g tau %g threads %s: %.3f s  edges %s  components %s"
                  "  sweeps %d + passes %d" % (
                      lambda1, lambda2, tau, threads or "all", t,
                      [len(e) for e in est.edges_], est.n_iter_["components"],
                      est.n_iter_["sweeps_all_ones"], est.n_iter_["passes"]))


if __name__ == "__main__":
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for p in (100, 200):
        one_graph(p, reps)
    fused(200, reps)
