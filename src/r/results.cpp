// .Call routines over a fit's results: exact zeros, edges, components and
// the compressed-column parts of sparse results, with their log-determinants
// and block inverses (vorn::sparse_blocks).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r/host.h"

using namespace vorn_r;

extern "C" {

// .Call(C_vorn_exact_zeros, omega, sigma (lists of L p x p matrices),
// edge_tol): exact zeros where omega has no edge and sigma the inverse of
// the result (vorn::exact_zeros), in place: the matrices are a fit's
// results just made by its call and held nowhere else. Returns the entries
// zeroed and the graphs left as they were (not positive definite), or NULL
// when out of memory.
SEXP vorn_r_exact_zeros(SEXP omega, SEXP sigma, SEXP edge_tol) {
    const R_xlen_t L = XLENGTH(omega);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    if (L == 0) {
        REAL(out)[0] = REAL(out)[1] = 0.0;
        UNPROTECT(1);
        return out;
    }
    // The matrices' data pointers, omega's then sigma's, in memory R owns.
    SEXP pointers = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(2 * L * sizeof(double *))));
    double **ptr = reinterpret_cast<double **>(RAW(pointers));
    for (R_xlen_t k = 0; k < L; ++k) {
        ptr[k] = REAL(VECTOR_ELT(omega, k));
        ptr[L + k] = REAL(VECTOR_ELT(sigma, k));
    }
    vorn::GraphMatrices<double> o, s;
    o.graph = ptr;
    s.graph = ptr + L;
    o.p = s.p = Rf_nrows(VECTOR_ELT(omega, 0));
    const vorn::ZeroOutcome z = vorn::exact_zeros(o, s, L, Rf_asReal(edge_tol));
    UNPROTECT(2);
    if (!z.ok) return R_NilValue;
    REAL(out)[0] = static_cast<double>(z.zeroed);
    REAL(out)[1] = static_cast<double>(z.kept);
    return out;
}

// .Call(C_vorn_edges, omega (list of p x p double matrices or, for sparse
// ones, list(p, i, x), a dgCMatrix's column pointers, 0-based rows and
// values), edge_tol, threads): for each matrix its edges i < j by the
// library's edge rule (vorn::is_edge), as an integer matrix with columns
// i, j (1-based), ordered by i, then j. The library counts, this routine
// allocates the lists, the library fills them (the matrices shared out
// over the threads either time).
SEXP vorn_r_edges(SEXP omega, SEXP edge_tol, SEXP threads) {
    const R_xlen_t L = XLENGTH(omega);
    const double tol = Rf_asReal(edge_tol);
    const int nthreads = thread_count(threads);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP cols = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cols, 0, Rf_mkChar("i"));
    SET_STRING_ELT(cols, 1, Rf_mkChar("j"));
    // Per matrix: its form, scales d, row slots, the result's two columns,
    // the count.
    SEXP scratch = PROTECT(Rf_allocVector(VECSXP, 2 * L));
    SEXP table = PROTECT(Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(L * (sizeof(vorn::EdgeMatrix) + 4 * sizeof(void *) +
                                           sizeof(index_t)))));
    vorn::EdgeMatrix *mats = reinterpret_cast<vorn::EdgeMatrix *>(RAW(table));
    void **ptr = reinterpret_cast<void **>(mats + L);
    index_t *count = reinterpret_cast<index_t *>(ptr + 4 * L);
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP m = VECTOR_ELT(omega, k);
        vorn::EdgeMatrix &e = mats[k];
        e = vorn::EdgeMatrix{};
        if (TYPEOF(m) == VECSXP) {
            e.p = XLENGTH(VECTOR_ELT(m, 0)) - 1;
            e.colptr = INTEGER(VECTOR_ELT(m, 0));
            e.rows = INTEGER(VECTOR_ELT(m, 1));
            e.x = REAL(VECTOR_ELT(m, 2));
        } else {
            e.p = Rf_nrows(m);
            e.dense = REAL(m);
        }
        SET_VECTOR_ELT(scratch, k, Rf_allocVector(REALSXP, e.p));
        SET_VECTOR_ELT(scratch, L + k,
                       Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(e.p * sizeof(index_t))));
        ptr[k] = REAL(VECTOR_ELT(scratch, k));
        ptr[L + k] = RAW(VECTOR_ELT(scratch, L + k));
    }
    double *const *d = reinterpret_cast<double *const *>(ptr);
    index_t *const *slot = reinterpret_cast<index_t *const *>(ptr + L);
    vorn::edge_counts(mats, L, tol, nthreads, d, slot, count);
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP e = Rf_allocMatrix(INTSXP, static_cast<int>(count[k]), 2);
        SET_VECTOR_ELT(out, k, e);
        ptr[2 * L + k] = INTEGER(e);
        ptr[3 * L + k] = INTEGER(e) + count[k];
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dn, 1, cols);
        Rf_setAttrib(e, R_DimNamesSymbol, dn);
        UNPROTECT(1);
    }
    vorn::edge_fills(mats, L, tol, nthreads, d, slot,
                     reinterpret_cast<int *const *>(ptr + 2 * L),
                     reinterpret_cast<int *const *>(ptr + 3 * L), 1);
    UNPROTECT(4);  // out, cols, scratch, table
    return out;
}

// .Call(C_vorn_components, adj (symmetric p x p logical or integer matrix)):
// integer(p), the connected components of its off-diagonal pattern numbered
// 1, 2, ... in the order of their first variable (vorn::label_components).
SEXP vorn_r_components(SEXP adj) {
    const int p = Rf_nrows(adj);
    SEXP pattern = PROTECT(TYPEOF(adj) == LGLSXP || TYPEOF(adj) == INTSXP
                               ? adj
                               : Rf_coerceVector(adj, LGLSXP));
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    const int *a = TYPEOF(pattern) == LGLSXP ? LOGICAL(pattern) : INTEGER(pattern);
    // NA counts as an edge in neither direction.
    SEXP clean = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) * p));
    for (R_xlen_t i = 0; i < XLENGTH(clean); ++i)
        INTEGER(clean)[i] = a[i] != NA_INTEGER && a[i] != 0;
    const index_t count = vorn::label_components(INTEGER(clean), p, INTEGER(comp), 1);
    UNPROTECT(3);
    if (count < 0) Rf_error("the library could not obtain memory for the components");
    return comp;
}

// A fit's dense precision matrix and its inverse as the compressed-column
// parts of sparse matrices (vorn::DensePair): the precision's nonzero
// entries, the connected components of its off-diagonal nonzero pattern,
// and the inverse restricted to those components' blocks (the inverse of a
// block-diagonal matrix is block-diagonal on the same blocks).
// .Call(C_vorn_sparse_parts, omega (p x p double matrix), sigma (p x p
// double matrix or NULL)): list(p, i, x) the column pointers, 0-based row
// indices (sorted within each column) and values of omega's nonzero
// entries; comp, integer(p), the components of omega's off-diagonal
// nonzero pattern (either triangle) numbered 1, 2, ... in the order of
// their first variable; and, with sigma, list(sp, si, sx) for sigma's entries (i, j) with i and j
// in the same component (every such entry, zero or not). NULL when a part
// would hold 2^31 entries or more (beyond a compressed-column matrix).
SEXP vorn_r_sparse_parts(SEXP omega, SEXP sigma) {
    const int p = Rf_nrows(omega);
    const bool with_sigma = !Rf_isNull(sigma);
    // The counts and components behind an external pointer, freed by its
    // finalizer if an R allocation below jumps.
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, delete_held<vorn::DensePair>, TRUE);
    vorn::DensePair *pair = new (std::nothrow) vorn::DensePair;
    R_SetExternalPtrAddr(holder, pair);
    if (pair == nullptr || !pair->prepare(p, REAL(omega), false)) {
        delete_held<vorn::DensePair>(holder);
        UNPROTECT(1);
        Rf_error("the library could not obtain memory for the components");
    }
    const index_t nnz = pair->omega_nonzeros(), snnz = pair->sigma_entries();
    if (nnz > INT32_MAX || (with_sigma && snnz > INT32_MAX)) {
        delete_held<vorn::DensePair>(holder);
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    std::copy(pair->components(), pair->components() + p, INTEGER(comp));
    SEXP op = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
    SEXP oi = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nnz)));
    SEXP ox = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nnz)));
    pair->omega_csc(INTEGER(op), INTEGER(oi), REAL(ox));
    SEXP values[5] = {op, oi, ox, comp, R_NilValue};
    const char *names[] = {"p", "i", "x", "comp", "sigma"};
    int protected_count = 5;
    if (with_sigma) {
        SEXP sp = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
        SEXP si = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(snnz)));
        SEXP sx = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(snnz)));
        protected_count += 3;
        pair->sigma_csc(REAL(sigma), INTEGER(sp), INTEGER(si), REAL(sx));
        const char *snames[] = {"p", "i", "x"};
        SEXP svalues[] = {sp, si, sx};
        values[4] = PROTECT(named_list(snames, svalues, 3));
        ++protected_count;
    }
    delete_held<vorn::DensePair>(holder);
    SEXP out = named_list(names, values, 5);
    UNPROTECT(protected_count);
    return out;
}

// .Call(C_vorn_sparse_components, colptr, rows (a dgCMatrix's p and i
// slots)): integer(ncol), the connected components of the off-diagonal
// pattern, numbered 1, 2, ... in the order of their first variable.
SEXP vorn_r_sparse_components(SEXP colptr, SEXP rows) {
    const int p = static_cast<int>(XLENGTH(colptr)) - 1;
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    const index_t count =
        vorn::csc_components(p, INTEGER(colptr), INTEGER(rows), INTEGER(comp), 1);
    UNPROTECT(1);
    if (count < 0) Rf_error("the library could not obtain memory for the components");
    return comp;
}

// .Call(C_vorn_sparse_blocks, colptr, rows, x (a symmetric dgCMatrix's p,
//       i and x slots), inverse (TRUE: the inverse too)): vorn::sparse_blocks,
// one Cholesky per connected component of the off-diagonal pattern:
// list(logdet (NULL when a block is not positive definite), inverse
// (list(i, p, x) of the block-diagonal inverse, each block's full dense
// entries, rows ascending; NULL unless asked or when a block is not
// positive definite)).
SEXP vorn_r_sparse_blocks(SEXP colptr, SEXP rows, SEXP x, SEXP inverse) {
    const int p = static_cast<int>(XLENGTH(colptr)) - 1;
    const bool want = Rf_asLogical(inverse) == TRUE;
    // The blocks behind an external pointer, freed by its finalizer if an R
    // allocation below jumps.
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, delete_held<vorn::SparseBlocks>, TRUE);
    vorn::SparseBlocks *blocks = new (std::nothrow) vorn::SparseBlocks;
    R_SetExternalPtrAddr(holder, blocks);
    const vorn::BlockOutcome outcome =
        blocks == nullptr ? vorn::BlockOutcome::out_of_memory
                          : vorn::sparse_blocks(p, INTEGER(colptr), INTEGER(rows), REAL(x), want,
                                                INT_MAX, *blocks);
    if (outcome == vorn::BlockOutcome::out_of_memory || outcome == vorn::BlockOutcome::too_large) {
        delete_held<vorn::SparseBlocks>(holder);
        UNPROTECT(1);
        if (outcome == vorn::BlockOutcome::too_large)
            Rf_error("the inverse has 2^31 or more entries, beyond a sparse matrix");
        Rf_error("the library could not obtain memory for the blocks");
    }
    const bool pd = outcome == vorn::BlockOutcome::factored;
    SEXP logdet = PROTECT(pd ? Rf_ScalarReal(blocks->logdet()) : R_NilValue);
    SEXP inv = R_NilValue;
    if (want && pd) {
        const R_xlen_t entries = static_cast<R_xlen_t>(blocks->inverse_nonzeros());
        SEXP i_ = PROTECT(Rf_allocVector(INTSXP, entries));
        SEXP p_ = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
        SEXP x_ = PROTECT(Rf_allocVector(REALSXP, entries));
        blocks->inverse_csc(INTEGER(p_), INTEGER(i_), REAL(x_));
        const char *names[] = {"i", "p", "x"};
        SEXP values[] = {i_, p_, x_};
        inv = named_list(names, values, 3);
        UNPROTECT(3);
    }
    delete_held<vorn::SparseBlocks>(holder);
    PROTECT(inv);
    const char *names[] = {"logdet", "inverse"};
    SEXP values[] = {logdet, inv};
    SEXP out = named_list(names, values, 2);
    UNPROTECT(3);  // holder, logdet, inv
    return out;
}

}  // extern "C"
