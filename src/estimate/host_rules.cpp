// The rules the R and Python packages share, written once here so that the
// glues only convert, call and convert back: the edge rule and the edge
// lists built on it, connected components of a pattern, the groups' sample
// covariances, the conventions of the boundary (status, limit and progress
// codes, report fields) and the BLAS's thread control.
#if !defined(_GNU_SOURCE)
#define _GNU_SOURCE  // dladdr, RTLD_DEFAULT
#endif
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "estimate/drivers.h"
#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "kernel/variable_sets.h"

namespace vorn {

// ---- Edges -------------------------------------------------------------------

bool is_edge(double m_ij, double d_i, double d_j, double edge_tol) noexcept {
    return std::fabs(m_ij) > edge_tol * (d_i * d_j);
}

double count_edges(const double *omega, index_t p, index_t L, double edge_tol) noexcept {
    double edges = 0;
    for (index_t k = 0; k < L; ++k) {
        const double *O = omega + k * p * p;
        for (index_t i = 0; i < p; ++i) {
            const double d_i = std::sqrt(std::fabs(O[i * p + i]));
            for (index_t j = i + 1; j < p; ++j)
                if (is_edge(O[i * p + j], d_i, std::sqrt(std::fabs(O[j * p + j])), edge_tol))
                    edges += 1;
        }
    }
    return edges;
}

namespace {

// The scales d_i = sqrt(|m_ii|) of either form (an absent diagonal entry
// of compressed columns is zero, as in the dense form).
void edge_scales(const EdgeMatrix &m, double *d) noexcept {
    if (m.dense != nullptr) {
        for (index_t i = 0; i < m.p; ++i) d[i] = std::sqrt(std::fabs(m.dense[i + i * m.p]));
        return;
    }
    for (index_t i = 0; i < m.p; ++i) d[i] = 0.0;  // sqrt(|0|)
    for (index_t j = 0; j < m.p; ++j)
        for (index_t e = m.colptr[j]; e < m.colptr[j + 1]; ++e)
            if (m.rows[e] == j) d[j] = std::sqrt(std::fabs(m.x[e]));
}

// f(i, j) for every edge i < j of either form, column by column (j
// ascending); the compressed form reads only its stored entries, the
// others being zero.
template <typename F>
void for_each_edge(const EdgeMatrix &m, double edge_tol, const double *d, F f) noexcept {
    for (index_t j = 1; j < m.p; ++j) {
        if (m.dense != nullptr) {
            const double *col = m.dense + j * m.p;
            for (index_t i = 0; i < j; ++i)
                if (is_edge(col[i], d[i], d[j], edge_tol)) f(i, j);
        } else {
            for (index_t e = m.colptr[j]; e < m.colptr[j + 1]; ++e) {
                const index_t i = m.rows[e];
                if (i < j && is_edge(m.x[e], d[i], d[j], edge_tol)) f(i, j);
            }
        }
    }
}

// The edges per row, then each row's first slot; the fill then puts each
// edge at its row's next slot, so no p x p temporary is made.
index_t edge_count(const EdgeMatrix &m, double edge_tol, double *d, index_t *slot) noexcept {
    edge_scales(m, d);
    for (index_t i = 0; i < m.p; ++i) slot[i] = 0;
    for_each_edge(m, edge_tol, d, [&](index_t i, index_t) { ++slot[i]; });
    index_t total = 0;
    for (index_t i = 0; i < m.p; ++i) {
        const index_t c = slot[i];
        slot[i] = total;
        total += c;
    }
    return total;
}

template <typename T>
void edge_fill(const EdgeMatrix &m, double edge_tol, const double *d, index_t *slot, T *first,
               T *second, T base) noexcept {
    for_each_edge(m, edge_tol, d, [&](index_t i, index_t j) {
        const index_t e = slot[i]++;
        first[e] = static_cast<T>(i) + base;
        second[e] = static_cast<T>(j) + base;
    });
}

EdgeMatrix dense_matrix(const double *m, index_t p) noexcept {
    EdgeMatrix out;
    out.p = p;
    out.dense = m;
    return out;
}

int matrix_threads(int threads, index_t L) noexcept {
    return static_cast<int>(threads < L ? threads : (L > 0 ? L : 1));
}

}  // namespace

index_t edge_count(const double *m, index_t p, double edge_tol, double *d,
                   index_t *slot) noexcept {
    return edge_count(dense_matrix(m, p), edge_tol, d, slot);
}

template <typename T>
void edge_fill(const double *m, index_t p, double edge_tol, const double *d, index_t *slot,
               T *first, T *second, T base) noexcept {
    edge_fill(dense_matrix(m, p), edge_tol, d, slot, first, second, base);
}

void edge_counts(const EdgeMatrix *m, index_t L, double edge_tol, int threads,
                 double *const *d, index_t *const *slot, index_t *count) noexcept {
    auto one = [&](index_t k) noexcept { count[k] = edge_count(m[k], edge_tol, d[k], slot[k]); };
    ThreadPool pool(matrix_threads(threads, L));
    pool.for_each(L, one);
}

template <typename T>
void edge_fills(const EdgeMatrix *m, index_t L, double edge_tol, int threads,
                const double *const *d, index_t *const *slot, T *const *first,
                T *const *second, T base) noexcept {
    auto one = [&](index_t k) noexcept {
        edge_fill(m[k], edge_tol, d[k], slot[k], first[k], second[k], base);
    };
    ThreadPool pool(matrix_threads(threads, L));
    pool.for_each(L, one);
}

template void edge_fills<int>(const EdgeMatrix *, index_t, double, int, const double *const *,
                              index_t *const *, int *const *, int *const *, int) noexcept;
template void edge_fills<std::int64_t>(const EdgeMatrix *, index_t, double, int,
                                       const double *const *, index_t *const *,
                                       std::int64_t *const *, std::int64_t *const *,
                                       std::int64_t) noexcept;

template void edge_fill<int>(const double *, index_t, double, const double *, index_t *,
                             int *, int *, int) noexcept;
template void edge_fill<std::int64_t>(const double *, index_t, double, const double *,
                                      index_t *, std::int64_t *, std::int64_t *,
                                      std::int64_t) noexcept;

// ---- Components ----------------------------------------------------------------

// Joins every pair (j < i) of the pattern (VariableSets: numbered by first
// variable whatever the order of the joins).
template <typename T, typename C>
index_t label_components(const T *pattern, index_t p, C *comp, C base) noexcept {
    if (p <= 0) return 0;
    VariableSets sets(p);
    if (!sets.ok()) return -1;
    for (index_t i = 0; i < p; ++i)
        for (index_t j = 0; j < i; ++j)
            if (pattern[i * p + j]) sets.join(i, j);
    return sets.number(comp, base);
}

template <typename C>
index_t csc_components(index_t p, const int *colptr, const int *rows, C *comp,
                       C base) noexcept {
    if (p <= 0) return 0;
    VariableSets sets(p);
    if (!sets.ok()) return -1;
    for (index_t j = 0; j < p; ++j)
        for (index_t e = colptr[j]; e < colptr[j + 1]; ++e) sets.join(rows[e], j);
    return sets.number(comp, base);
}

template index_t csc_components<int>(index_t, const int *, const int *, int *, int) noexcept;

template index_t label_components<int, int>(const int *, index_t, int *, int) noexcept;
template index_t label_components<bool, std::int64_t>(const bool *, index_t, std::int64_t *,
                                                      std::int64_t) noexcept;

// ---- BLAS buffer memory ----------------------------------------------------------

namespace {
// Memory a BLAS may take for the buffer of one call (OpenBLAS: 128 MB and
// a page) with room to spare.
constexpr std::size_t kBlasBufferBytes = (std::size_t{136} << 20);
}  // namespace

bool blas_buffer_available() noexcept {
    void *probe = std::malloc(kBlasBufferBytes);
    if (probe == nullptr) return false;
    std::free(probe);
    double a = 1.0;
    int n = 1, info = 0;
    dpotrf_("L", &n, &a, &n, &info, 1);
    return true;
}

// ---- Sample covariances --------------------------------------------------------

RunStatus sample_covariances(const double *const *x, const int *rows, const double *n,
                             int p, index_t L, int threads, double *const *cov,
                             int *finite) noexcept {
    if (!blas_buffer_available()) return RunStatus::out_of_memory;
    for (index_t k = 0; k < L; ++k) {
        const double one = 1.0, zero = 0.0;
        dsyrk_("U", "T", &p, &rows[k], &one, x[k], &rows[k], &zero, cov[k], &p, 1, 1);
    }
    auto group = [&](index_t k) noexcept {
        double *z = cov[k];
        const double d = n[k];
        // Entry (i, j) and (j, i) from the upper one u: crossprod mirrors u,
        // so (s + t(s)) / 2 of s = cp / n is (u / n + u / n) / 2. In tiles,
        // so that the mirrored writes stay in cache.
        bool all_finite = true;
        constexpr index_t tile = 32;
        for (index_t j0 = 0; j0 < p; j0 += tile)
            for (index_t i0 = 0; i0 <= j0; i0 += tile) {
                const index_t j1 = j0 + tile < p ? j0 + tile : p;
                const index_t i1 = i0 + tile < p ? i0 + tile : p;
                for (index_t j = j0; j < j1; ++j)
                    for (index_t i = i0; i < i1 && i <= j; ++i) {
                        const double u = z[i + j * p];
                        const double v = (u / d + u / d) / 2;
                        z[i + j * p] = v;
                        z[j + i * p] = v;
                        all_finite = all_finite && std::isfinite(v);
                    }
            }
        finite[k] = all_finite ? 1 : 0;
    };
    ThreadPool pool(static_cast<int>(threads < L ? threads : L));
    pool.for_each(L, group);
    return RunStatus::converged;
}

bool covariance_of_crossprod(const double *c, index_t p, double nd, double *s) noexcept {
    bool finite = true;
    // In tiles, so that the transposed reads stay in cache.
    constexpr index_t tile = 32;
    for (index_t j0 = 0; j0 < p; j0 += tile)
        for (index_t i0 = 0; i0 < p; i0 += tile) {
            const index_t j1 = j0 + tile < p ? j0 + tile : p;
            const index_t i1 = i0 + tile < p ? i0 + tile : p;
            for (index_t j = j0; j < j1; ++j)
                for (index_t i = i0; i < i1; ++i) {
                    const double v = (c[i + j * p] / nd + c[j + i * p] / nd) / 2;
                    s[i + j * p] = v;
                    finite = finite && std::isfinite(v);
                }
        }
    return finite;
}

void centre_columns(const double *x, int n, index_t p, double *centred, double *means) noexcept {
    for (index_t j = 0; j < p; ++j) {
        const double *col = x + j * n;
        long double sum = 0.0L;
        for (index_t i = 0; i < n; ++i) sum += col[i];
        sum /= n;
        means[j] = static_cast<double>(sum);
        double *out = centred + j * n;
        for (index_t i = 0; i < n; ++i) out[i] = col[i] - means[j];
    }
}

void centred_covariance(const double *x, int n, int p, double *centred, double *means,
                        double *cov) noexcept {
    centre_columns(x, n, p, centred, means);
    const double one = 1.0, zero = 0.0;
    // Column-major p x p result; its upper triangle is the row-major lower
    // one, so mirroring gives the same symmetric matrix.
    dsyrk_("U", "T", &p, &n, &one, centred, &n, &zero, cov, &p, 1, 1);
    for (index_t i = 1; i < p; ++i)
        for (index_t j = 0; j < i; ++j) cov[i + p * j] = cov[j + p * i];
    const double dn = static_cast<double>(n);
    for (index_t i = 0; i < static_cast<index_t>(p) * p; ++i) cov[i] = cov[i] / dn;
}

// ---- Conventions ------------------------------------------------------------------

const NamedCode kStatusCodes[7] = {
    {"converged", static_cast<int>(RunStatus::converged)},
    {"limit_reached", static_cast<int>(RunStatus::limit_reached)},
    {"interrupted", static_cast<int>(RunStatus::interrupted)},
    {"out_of_memory", static_cast<int>(RunStatus::out_of_memory)},
    {"non_finite", static_cast<int>(RunStatus::non_finite)},
    {"unverified", static_cast<int>(RunStatus::unverified)},
    {"below_screening", static_cast<int>(RunStatus::below_screening)},
};
const NamedCode kLimitBitCodes[3] = {
    {"sweeps_l1", kSweepLimitL1},
    {"sweeps_pass", kSweepLimitPass},
    {"passes", kPassLimit},
};
const NamedCode kProgressCodes[4] = {
    {"sweep", static_cast<int>(ProgressKind::sweep)},
    {"pass", static_cast<int>(ProgressKind::pass)},
    {"grid_point", static_cast<int>(ProgressKind::grid_point)},
    {"component", static_cast<int>(ProgressKind::component)},
};
const NamedCode kSolverCodes[2] = {
    {"general", kSolverSweep},
    {"covariance_lasso", kSolverLasso},
};
const NamedCode kPassStopCodes[6] = {
    {"none", static_cast<int>(PassStop::none)},
    {"fixed_point", static_cast<int>(PassStop::fixed_point)},
    {"no_weight_changed", static_cast<int>(PassStop::no_weight)},
    {"cycle", static_cast<int>(PassStop::cycle)},
    {"pass_limit", static_cast<int>(PassStop::pass_limit)},
    {"interrupted", static_cast<int>(PassStop::interrupted)},
};
const char *const kReportFields[kReportSize] = {
    "sweeps_l1",      "passes",        "sweeps_passes",     "limit",
    "components",     "check_graph",   "check_variable",    "multiplier_limits",
    "descent_limits", "solver",        "pass_end",          "settled_refits"};

void report_values(const FitReport &r, int *out) noexcept {
    out[0] = r.sweeps_l1;
    out[1] = r.passes;
    out[2] = r.sweeps_passes;
    out[3] = static_cast<int>(r.limit);
    out[4] = r.components;
    out[5] = r.check_graph;
    out[6] = static_cast<int>(r.check_variable);
    out[7] = r.multiplier_limits;
    out[8] = r.descent_limits;
    out[9] = static_cast<int>(r.solver);
    out[10] = static_cast<int>(r.pass_end);
    out[11] = r.settled_refits;
}

// ---- BLAS threads ------------------------------------------------------------------
// The fits call BLAS on short vectors many thousands of times, where a
// multithreaded BLAS spends its time waking threads: hosts run native calls
// with one BLAS thread and restore the count afterwards. With none of the
// known controls (reference BLAS, Accelerate) nothing changes.

namespace {

using get_threads_fn = int (*)();
using set_threads_fn = void (*)(int);

struct BlasControl {
    get_threads_fn get = nullptr;
    set_threads_fn set = nullptr;
};

bool control_in(void *scope, BlasControl &c) noexcept {
    static const char *const names[][2] = {
        {"openblas_get_num_threads", "openblas_set_num_threads"},
        {"flexiblas_get_num_threads", "flexiblas_set_num_threads"},
        {"bli_thread_get_num_threads", "bli_thread_set_num_threads"},
        {"MKL_Get_Max_Threads", "MKL_Set_Num_Threads"},
    };
    for (const auto &pair : names) {
        void *g = dlsym(scope, pair[0]);
        void *s = dlsym(scope, pair[1]);
        if (g != nullptr && s != nullptr) {
            // Object to function pointer, as POSIX allows for dlsym.
            std::memcpy(&c.get, &g, sizeof g);
            std::memcpy(&c.set, &s, sizeof s);
            return true;
        }
    }
    return false;
}

BlasControl find_control() noexcept {
    BlasControl c;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&dsyrk_), &info) != 0 && info.dli_fname != nullptr) {
        void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            const bool found = control_in(handle, c);
            dlclose(handle);  // still loaded: this library links it
            if (found) return c;
        }
    }
    control_in(RTLD_DEFAULT, c);
    return c;
}

}  // namespace

int blas_threads(int wanted) noexcept {
    static const BlasControl control = find_control();
    if (control.get == nullptr) return -1;
    const int previous = control.get();
    if (wanted >= 1 && wanted != previous) control.set(wanted);
    return previous;
}

}  // namespace vorn
