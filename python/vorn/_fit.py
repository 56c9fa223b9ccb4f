"""Native fits on checked arrays: the plain fit, the exact block split, the
path rows and the screening components (R/vorn.R, R/split.R, R/parallel.R
do the same in R)."""
import numpy as np

from . import _core


def check_native_result(v, what):
    if not np.all(np.isfinite(v)):
        raise FloatingPointError(
            "%s produced non-finite values; check for nearly constant or collinear "
            "variables, or increase lambda1" % what)


def native_fit(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, tol):
    """One native fit: (omega, sigma, omega_l1, sigma_l1), each L x p x p."""
    out = _core.fit(np.ascontiguousarray(covs), np.ascontiguousarray(omega0),
                    np.ascontiguousarray(sigma0), lambda1, lambda2, tau, pairs, weights, tol)
    check_native_result(out[0], "the fit")
    check_native_result(out[1], "the fit")
    return out


def components(adj):
    """Connected components of a symmetric boolean pattern, labelled 0, 1, ...
    in the order of their first variable."""
    p = adj.shape[0]
    comp = np.full(p, -1, dtype=np.int64)
    current = -1
    for v in range(p):
        if comp[v] >= 0:
            continue
        current += 1
        comp[v] = current
        queue = [v]
        while queue:
            u = queue.pop(0)
            nb = np.flatnonzero(adj[u] & (comp < 0))
            comp[nb] = current
            queue.extend(nb.tolist())
    return comp


def screen_marks(covs, lambda1, lambda2, weights, rule):
    """Symmetric p x p pattern of the entries a screening rule marks at the
    fit's levels (the rules take their levels on twice the fit's scale)."""
    marks = _core.screen(np.ascontiguousarray(covs), lambda1 / 2, lambda2 / 2, weights, rule)
    lower = np.tril(marks != 0)
    return lower | lower.T


def fit_split(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, tol):
    """The split fit: the four stacks and the component labels, or None when
    the screening leaves a single component."""
    L, p = covs.shape[0], covs.shape[1]
    comp = components(screen_marks(covs, lambda1, lambda2, weights, "subset"))
    ncomp = int(comp.max()) + 1
    if ncomp <= 1:
        return None
    out = [np.zeros((L, p, p)) for _ in range(4)]
    singles = []
    for c in range(ncomp):
        idx = np.flatnonzero(comp == c)
        if idx.size == 1:
            singles.append(idx[0])
            continue
        block = np.ix_(idx, idx)
        rest = np.setdiff1d(np.arange(p), idx)
        sub_covs = covs[:, idx][:, :, idx]
        sub_omega = omega0[:, idx][:, :, idx]
        sub_sigma = np.empty_like(sub_omega)
        for k in range(L):
            # The inverse of a diagonal block of the start is the block of its
            # inverse only when the start is block-diagonal; invert otherwise.
            if np.all(omega0[k][np.ix_(idx, rest)] == 0):
                sub_sigma[k] = sigma0[k][block]
            else:
                s = np.linalg.solve(sub_omega[k], np.eye(idx.size))
                sub_sigma[k] = (s + s.T) / 2
        parts = native_fit(sub_covs, sub_omega, sub_sigma, lambda1, lambda2, tau, pairs,
                           weights, tol)
        for part, value in zip(out, parts):
            for k in range(L):
                part[k][block] = value[k]
    for j in singles:
        for k in range(L):
            s = covs[k, j, j]
            out[0][k, j, j] = 1 / s
            out[1][k, j, j] = s
            out[2][k, j, j] = 1 / s
            out[3][k, j, j] = s
    return out, comp


def path_rows(covs, omega0, sigma0, lambda1, lambda2, tau, pairs, weights, max_pass, tol):
    """Every row of the grid in order, row a warm-started from the all-ones fit
    of the last grid point of row a - 1 (as one call over the whole grid
    would): four arrays N1 x N2 x L x p x p."""
    rows = []
    so, ss = omega0, sigma0
    for a in range(len(lambda1)):
        row = _core.path_row(np.ascontiguousarray(covs), np.ascontiguousarray(so),
                             np.ascontiguousarray(ss), float(lambda1[a]), lambda2, tau,
                             pairs, weights, max_pass, tol)
        rows.append(row)
        so, ss = row[2][-1], row[3][-1]
    out = [np.stack([r[i] for r in rows]) for i in range(4)]
    check_native_result(out[0], "the path")
    check_native_result(out[1], "the path")
    return out
