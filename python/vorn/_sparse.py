"""Sparse results: a fit's precision matrices as scipy.sparse CSC matrices of
their nonzero entries (with exact zeros, the diagonal and the edges) and its
covariances as block-diagonal CSC matrices holding the dense block of every
connected component of the precision's nonzero pattern (the inverse of a
block-diagonal matrix is block-diagonal on the same blocks). Both hold
exactly the entries of the dense results they come from."""
import math

import numpy as np

from . import _core

# Dense results above this many bytes are stored sparse by default.
SPARSE_BYTES = 2 ** 30
# Above this many variables results are stored sparse by default.
SPARSE_P = 2000


def _scipy_sparse():
    try:
        import scipy.sparse
    except ImportError:
        return None
    return scipy.sparse


def check_sparse(v, p, matrices):
    """Whether results are stored sparse: v as given (True, False) or, for
    None, when p > 2000 or, from p = 100 on, `matrices` dense p x p matrices
    would take more than SPARSE_BYTES, and scipy is installed."""
    have = _scipy_sparse() is not None
    if v is None:
        return have and (p > SPARSE_P or (p >= 100 and 8.0 * p * p * matrices > SPARSE_BYTES))
    if not isinstance(v, (bool, np.bool_)):
        raise TypeError("sparse must be None, True or False (got %r)" % (v,))
    if v and not have:
        raise ImportError("sparse=True needs scipy; install it or use sparse=False")
    return bool(v)


def is_sparse(m):
    sp = _scipy_sparse()
    return sp is not None and sp.issparse(m)


def _csc_parts(m):
    """A sparse matrix's compressed columns as the library reads them
    (int32 indptr and indices, float64 data, no entry stored twice)."""
    m = m.tocsc()
    if not m.has_canonical_format:
        m = m.copy()
        m.sum_duplicates()
    return (np.ascontiguousarray(m.indptr, dtype=np.int32),
            np.ascontiguousarray(m.indices, dtype=np.int32),
            np.ascontiguousarray(m.data, dtype=np.float64))


def components(m):
    """Connected components of the off-diagonal pattern of a sparse matrix
    (every stored entry, either triangle), labelled 0, 1, ... in the order
    of their first variable (the library's numbering)."""
    indptr, indices, _ = _csc_parts(m)
    return _core.sparse_components(indptr, indices)


def sparse_pair(omega, sigma):
    """A dense omega (and sigma, or None) as CSC matrices: omega's nonzero
    entries and sigma's entries within the components of omega's pattern
    (the library's layout, as R's)."""
    sp = _scipy_sparse()
    p = omega.shape[0]
    o, s = _core.sparse_pair(np.ascontiguousarray(omega, dtype=np.float64),
                             None if sigma is None else
                             np.ascontiguousarray(sigma, dtype=np.float64))
    return (sp.csc_matrix(o, shape=(p, p)),
            None if s is None else sp.csc_matrix(s, shape=(p, p)))


def block_inverse(o):
    """The inverse of a sparse positive definite precision matrix, block by
    block over the components of its pattern (one Cholesky per block, the
    library's), stored as sparse_pair stores a covariance."""
    sp = _scipy_sparse()
    _, inverse = _core.sparse_blocks(*_csc_parts(o), inverse=True)
    if inverse is None:
        raise ValueError("a block of the precision matrix is not positive definite")
    return sp.csc_matrix(inverse, shape=o.shape)


def same(a, b):
    """Whether two lists of sparse matrices hold the same entries."""
    return all(x.shape == y.shape and (x != y).nnz == 0 for x, y in zip(a, b))


def distinct_params(omega, fused_tol, edge_tol):
    """distinct_params for a list of sparse precision matrices: the edges'
    entries at each position, sorted, one counted per run of entries within
    fused_tol times the largest diagonal entry."""
    scale = max(float(np.max(np.abs(m.diagonal()))) for m in omega)
    p = omega[0].shape[0]
    pos, vals = [], []
    for m in omega:
        i, j, v = edge_entries(m, edge_tol)
        pos.append(i * p + j)
        vals.append(v)
    return count_distinct(np.concatenate(vals), np.concatenate(pos), fused_tol * scale)


def count_distinct(vals, pos, within):
    """Distinct values at each position: sorted, a value within `within` of
    the next smaller one at its position counts with it."""
    if vals.size == 0:
        return 0
    o = np.lexsort((vals, pos))
    vals, pos = vals[o], pos[o]
    fused = (pos[1:] == pos[:-1]) & ((vals[1:] - vals[:-1]) <= within)
    return int(vals.size - fused.sum())


def pairs_differing(omega, pairs, fused_tol):
    """pairs_differing for a list of sparse precision matrices."""
    out = []
    for a, b in pairs:
        d = abs(sparse_upper(omega[a] - omega[b]))
        scale = max(np.max(np.abs(omega[a].diagonal())), np.max(np.abs(omega[b].diagonal())))
        out.append(int(np.sum(d.data > fused_tol * scale)))
    return out


def sparse_upper(m):
    sp = _scipy_sparse()
    return sp.triu(m, 1, format="csc")


def pair_indices(e, p):
    """Positions of the pairs (i < j) of e in the order of np.triu_indices(p, 1)."""
    i, j = e[:, 0], e[:, 1]
    return i * (2 * p - i - 1) // 2 + (j - i - 1)


def sparse_lists(omega, sigma):
    """Stacks L x p x p (sigma may be None) as lists of CSC matrices."""
    out = [sparse_pair(omega[k], None if sigma is None else sigma[k])
           for k in range(len(omega))]
    return [o for o, _ in out], (None if sigma is None else [s for _, s in out])


def edge_entries(m, edge_tol):
    """The edges (i < j) of a sparse precision matrix with their entries,
    sorted by i, then j: the library's rule, |m_ij| above edge_tol
    (sqrt|m_ii| sqrt|m_jj|), on the stored upper triangle."""
    e = edges(m, edge_tol)
    i, j = np.ascontiguousarray(e[:, 0]), np.ascontiguousarray(e[:, 1])
    return i, j, entries(m, i, j)


def edges(m, edge_tol):
    """The edges (i < j) of a sparse precision matrix as an E x 2 int64
    array, sorted by i, then j (the library's rule, as edge_entries)."""
    return _core.sparse_edges([_csc_parts(m)], float(edge_tol))[0]


def diagonal(m):
    return m.diagonal() if is_sparse(m) else np.diag(m)


def entries(m, i, j):
    """Entries (i[e], j[e]) of a dense or sparse matrix as a flat array."""
    if is_sparse(m):
        if len(i) == 0:  # scipy's matrices give one entry for no indices
            return np.zeros(0)
        return np.asarray(m.tocsr()[i, j]).ravel()
    return m[i, j]


def dense(m):
    return m.toarray() if is_sparse(m) else m


def loglik_term(m, s, edge_tol):
    """log det m - tr(s m) for a sparse m; with an edge_tol the entries off
    the diagonal that are not edges count as zero unless that leaves m not
    positive definite. None when m is not positive definite. log det is
    taken block by block over the components of m's pattern."""
    sp = _scipy_sparse()
    candidates = []
    if edge_tol is not None:
        p = m.shape[0]
        i, j, _ = edge_entries(m, edge_tol)
        t = m.tocoo()
        lo, hi = np.minimum(t.row, t.col), np.maximum(t.row, t.col)
        keep = (t.row == t.col) | np.isin(lo.astype(np.int64) * p + hi, i * p + j)
        if not keep.all():
            candidates.append(sp.csc_matrix((t.data[keep], (t.row[keep], t.col[keep])),
                                            shape=m.shape))
    candidates.append(m)
    for c in candidates:
        ld = _logdet(c)
        if ld is not None:
            t = c.tocoo()
            trace = float(np.sum(s[t.row, t.col] * t.data, dtype=np.longdouble))
            return ld - trace
    return None


def _logdet(m):
    """log det of a sparse symmetric matrix from a Cholesky factor of each
    component block (the library's); None when a block is not positive
    definite."""
    logdet, _ = _core.sparse_blocks(*_csc_parts(m))
    return logdet


def gaussian_loglik(omega, covs, n, edge_tol):
    """gaussian_loglik for a list of sparse matrices (edge_tol None: no
    zeroing)."""
    total = 0.0
    for k, m in enumerate(omega):
        term = loglik_term(m, covs[k], edge_tol)
        if term is None:
            return -math.inf
        total += n[k] / 2 * term
    return total


class DataMoments:
    """A group's sample covariance as a path from data holds it: no matrix,
    only its entries, formed from the group's centred data when asked for
    (m[rows, cols] with two index arrays), standardised when the path is."""

    def __init__(self, holder, k, p):
        self._holder, self._k = holder, k
        self.shape = (p, p)

    def __getitem__(self, key):
        if not (isinstance(key, tuple) and len(key) == 2):
            raise TypeError("index a group's covariance entries as s[rows, cols]")
        i, j = np.broadcast_arrays(np.asarray(key[0], dtype=np.int64),
                                   np.asarray(key[1], dtype=np.int64))
        out = self._entries(np.ascontiguousarray(i.ravel(), dtype=np.int32),
                            np.ascontiguousarray(j.ravel(), dtype=np.int32))
        return out.reshape(i.shape)

    def _entries(self, i, j):
        return self._holder.entries(self._k, i, j)

    def __repr__(self):
        return "<vorn covariance entries from data: %d x %d>" % self.shape
