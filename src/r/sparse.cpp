// .Call routine that turns a fit's dense precision matrix and its inverse
// into the compressed-column parts of sparse matrices: the precision's
// nonzero entries, the connected components of its off-diagonal nonzero
// pattern, and the inverse restricted to those components' blocks (the
// inverse of a block-diagonal matrix is block-diagonal on the same blocks).
// Compiled only by the R build (src/Makevars).
//
// Every R object is allocated before the work and no C++ object with a
// destructor is alive at any point (an R allocation failure may long-jump).
#include <cstdint>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

// Root of v with path halving.
int find_root(int *parent, int v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// Component numbers 1, 2, ... from union-find parents whose roots are the
// smallest member of each component (unions keep the smaller root), so
// numbering roots in order numbers the components by first variable.
// Returns the number of components.
int number_components(int *parent, int *c, int p) {
    int ncomp = 0;
    for (int v = 0; v < p; ++v) {
        const int r = find_root(parent, v);
        c[v] = r == v ? ++ncomp : c[r];
    }
    return ncomp;
}

SEXP named(const char **names, SEXP *values, int n) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) {
        SET_VECTOR_ELT(out, k, values[k]);
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

}  // namespace

extern "C" {

// .Call(C_vorn_sparse_parts, omega (p x p double matrix), sigma (p x p
// double matrix or NULL)): list(p, i, x) the column pointers, 0-based row
// indices (sorted within each column) and values of omega's nonzero
// entries; comp, integer(p), the components of omega's off-diagonal
// nonzero pattern numbered 1, 2, ... in the order of their first variable;
// and, with sigma, list(sp, si, sx) for sigma's entries (i, j) with i and j
// in the same component (every such entry, zero or not). NULL when a part
// would hold 2^31 entries or more (beyond a compressed-column matrix).
SEXP vorn_r_sparse_parts(SEXP omega, SEXP sigma) {
    const int p = Rf_nrows(omega);
    const std::int64_t pp = static_cast<std::int64_t>(p);
    const double *m = REAL(omega);
    const bool with_sigma = !Rf_isNull(sigma);

    // Scratch: union-find parents, then component sizes and the members of
    // each component in increasing order (counting sort by component).
    SEXP scratch = PROTECT(Rf_allocVector(INTSXP, 3 * static_cast<R_xlen_t>(p) + 1));
    int *parent = INTEGER(scratch);
    int *start = parent + p;      // p + 1 component starts
    int *members = start + p + 1;  // p variables ordered by component

    std::int64_t nnz = 0;
    for (int v = 0; v < p; ++v) parent[v] = v;
    for (int j = 0; j < p; ++j) {
        const double *col = m + pp * j;
        for (int i = 0; i < p; ++i) {
            if (col[i] == 0) continue;
            ++nnz;
            if (i < j) {
                const int a = find_root(parent, i), b = find_root(parent, j);
                if (a != b) parent[a < b ? b : a] = a < b ? a : b;
            }
        }
    }
    if (nnz > INT32_MAX) {
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    int *c = INTEGER(comp);
    const int ncomp = number_components(parent, c, p);

    SEXP op = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
    SEXP oi = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nnz)));
    SEXP ox = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nnz)));
    int *colptr = INTEGER(op), *row = INTEGER(oi);
    double *val = REAL(ox);
    std::int64_t e = 0;
    colptr[0] = 0;
    for (int j = 0; j < p; ++j) {
        const double *col = m + pp * j;
        for (int i = 0; i < p; ++i) {
            if (col[i] == 0) continue;
            row[e] = i;
            val[e] = col[i];
            ++e;
        }
        colptr[j + 1] = static_cast<int>(e);
    }

    SEXP values[5] = {op, oi, ox, comp, R_NilValue};
    const char *names[] = {"p", "i", "x", "comp", "sigma"};
    int protected_count = 5;
    if (with_sigma) {
        for (int k = 0; k <= ncomp; ++k) start[k] = 0;
        for (int v = 0; v < p; ++v) ++start[c[v]];
        std::int64_t snnz = 0;
        for (int k = 1; k <= ncomp; ++k) snnz += static_cast<std::int64_t>(start[k]) * start[k];
        if (snnz > INT32_MAX) {
            UNPROTECT(protected_count);
            return R_NilValue;
        }
        // start[k - 1] becomes the first slot of component k in members.
        int acc = 0;
        for (int k = 1; k <= ncomp; ++k) {
            const int size = start[k];
            start[k - 1] = acc;
            acc += size;
        }
        start[ncomp] = acc;
        // Fill in increasing variable order; the slot counters then run one
        // component ahead, so recompute the starts afterwards.
        for (int v = 0; v < p; ++v) members[start[c[v] - 1]++] = v;
        for (int k = ncomp; k >= 1; --k) start[k] = start[k - 1];
        start[0] = 0;

        const double *s = REAL(sigma);
        SEXP sp = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
        SEXP si = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(snnz)));
        SEXP sx = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(snnz)));
        protected_count += 3;
        int *scol = INTEGER(sp), *srow = INTEGER(si);
        double *sval = REAL(sx);
        std::int64_t f = 0;
        scol[0] = 0;
        for (int j = 0; j < p; ++j) {
            const int k = c[j] - 1;
            const double *col = s + pp * j;
            for (int t = start[k]; t < start[k + 1]; ++t) {
                srow[f] = members[t];
                sval[f] = col[members[t]];
                ++f;
            }
            scol[j + 1] = static_cast<int>(f);
        }
        const char *snames[] = {"p", "i", "x"};
        SEXP svalues[] = {sp, si, sx};
        values[4] = PROTECT(named(snames, svalues, 3));
        ++protected_count;
    }
    SEXP out = named(names, values, 5);
    UNPROTECT(protected_count);
    return out;
}

// .Call(C_vorn_sparse_components, colptr, rows (a dgCMatrix's p and i
// slots)): integer(ncol), the connected components of the off-diagonal
// pattern, numbered 1, 2, ... in the order of their first variable.
SEXP vorn_r_sparse_components(SEXP colptr, SEXP rows) {
    const int p = static_cast<int>(XLENGTH(colptr)) - 1;
    const int *cp = INTEGER(colptr), *ri = INTEGER(rows);
    SEXP scratch = PROTECT(Rf_allocVector(INTSXP, p));
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    int *parent = INTEGER(scratch), *c = INTEGER(comp);
    for (int v = 0; v < p; ++v) parent[v] = v;
    for (int j = 0; j < p; ++j) {
        for (int e = cp[j]; e < cp[j + 1]; ++e) {
            const int a = find_root(parent, ri[e]), b = find_root(parent, j);
            if (a != b) parent[a < b ? b : a] = a < b ? a : b;
        }
    }
    number_components(parent, c, p);
    UNPROTECT(2);
    return comp;
}

}  // extern "C"
