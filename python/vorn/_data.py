"""The two ways groups arrive: one data matrix with the group label of each
row (y, as a classifier's labels, which scikit-learn's splitters keep
apart), or a list / dict of matrices, one per group."""
import numpy as np

from . import _checks as ck


def _is_matrix(X):
    """One 2-d array or data frame (not a list of groups)."""
    return (isinstance(X, np.ndarray) and X.ndim == 2) or (
        hasattr(X, "columns") and hasattr(X, "iloc"))


def as_groups(X, y):
    """(groups, labels): the matrices of the groups, as check_groups takes
    them, and the sorted distinct labels of y (None without y). Without y a
    single matrix is one group."""
    if hasattr(X, "toarray") and hasattr(X, "nnz"):
        raise TypeError("X is a sparse matrix; sparse input is not supported (the covariances "
                        "are dense): pass X.toarray()")
    if y is None:
        if _is_matrix(X):
            return [X], None
        if isinstance(X, np.ndarray) and X.ndim < 2:
            raise ValueError("X must be a two-dimensional data matrix (got an array with %d "
                             "dimension%s); reshape one variable to (-1, 1) or one sample to "
                             "(1, -1)" % (X.ndim, "" if X.ndim == 1 else "s"))
        return X, None
    if not _is_matrix(X):
        if isinstance(X, (list, tuple, dict)):
            raise TypeError("y gives the group of each row of one data matrix X; with a list "
                            "of groups in X leave y as None")
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError("X must be a two-dimensional data matrix with one row per label "
                             "in y (got %d dimensions)" % X.ndim)
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError("y must hold one group label per row of X (got shape %s)"
                         % (y.shape,))
    if y.shape[0] != X.shape[0]:
        raise ValueError("y must hold one group label per row of X (%d rows, %d labels)"
                         % (X.shape[0], y.shape[0]))
    if y.dtype.kind == "f" and not np.all(np.isfinite(y)):
        raise ValueError("y contains NaN or infinite labels")
    try:
        labels, codes = np.unique(y, return_inverse=True)
    except TypeError:
        raise TypeError("the labels in y must be comparable (one type: numbers or "
                        "strings)") from None
    rows = [np.flatnonzero(codes == k) for k in range(len(labels))]
    take = X.iloc.__getitem__ if hasattr(X, "iloc") else X.__getitem__
    return [take(r) for r in rows], labels.tolist()


def label_positions(labels, fitted):
    """Positions in the fitted groups of the labels of new data."""
    where = {v: k for k, v in enumerate(fitted)}
    missing = [v for v in labels if v not in where]
    if missing:
        raise ValueError("y holds the label %r, which is not one of the fitted groups %s"
                         % (missing[0], ck.describe(list(fitted))))
    return [where[v] for v in labels]


def matrices(Xs):
    """The groups' data matrices as float arrays, in order (for refits)."""
    if isinstance(Xs, dict):
        Xs = list(Xs.values())
    return [np.asarray(m, dtype=np.float64) for m in Xs]
