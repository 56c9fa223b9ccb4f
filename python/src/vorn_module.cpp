// The extension module vorn._core: the library's fits, paths and screening
// rules for the Python package. The Python layer (vorn/_checks.py) checks
// every argument and hands over C-contiguous float64 / int32 arrays that it
// owns; this module checks their shapes once more (a wrong shape raises
// ValueError, never a crash), allocates the results, releases the GIL for
// the duration of the native call (the library's internal host interface,
// src/estimate/host_api.h) and turns its status into an exception after
// the call has returned.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/rank_correlation.h"
#include "kernel/scratch.h"
#include "vorn.h"

namespace py = pybind11;

namespace {

using darray = py::array_t<double, py::array::c_style>;
using iarray = py::array_t<int, py::array::c_style>;

// ---- One BLAS thread during a native call --------------------------------
// The fits run with one BLAS thread (vorn::blas_threads finds the BLAS's
// control). Concurrent fits share one count: the first to start sets 1, the
// last to finish restores the caller's value.
struct BlasThreads {
    std::mutex lock;
    int active = 0;
    int saved = -1;

    void enter() {
        std::lock_guard<std::mutex> guard(lock);
        if (active++ == 0) {
            saved = vorn::blas_threads(0);
            if (saved > 1) vorn::blas_threads(1);
        }
    }
    void leave() {
        std::lock_guard<std::mutex> guard(lock);
        if (--active == 0 && saved > 1) vorn::blas_threads(saved);
    }
};

BlasThreads blas_threads;
bool one_blas_thread = true;

// Runs a native call without the GIL and with one BLAS thread.
template <typename F>
void run_native(F &&call) {
    const bool limit = one_blas_thread;
    py::gil_scoped_release release;
    if (limit) blas_threads.enter();
    call();
    if (limit) blas_threads.leave();
}

// ---- Shapes ----------------------------------------------------------------

[[noreturn]] void shape_error(const std::string &what) { throw py::value_error(what); }

void expect_shape(const py::array &a, const char *name, std::vector<py::ssize_t> shape) {
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) shape_error(std::string(name) + ": wrong number of dimensions");
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (a.shape(d) != shape[d]) shape_error(std::string(name) + ": wrong shape");
}

// Stack sizes (L, p, p) of a covariance stack; counts as the library's
// 32-bit element counts allow.
void stack_sizes(const darray &cov, py::ssize_t &L, py::ssize_t &p) {
    if (cov.ndim() != 3 || cov.shape(1) != cov.shape(2)) shape_error("cov: expected an L x p x p stack");
    L = cov.shape(0);
    p = cov.shape(1);
    if (L < 1 || p < 1) shape_error("cov: empty stack");
    if (static_cast<double>(L) * p * p > std::numeric_limits<int>::max())
        shape_error("cov: too large for the library's 32-bit element counts");
}

py::ssize_t pair_count(const iarray &pairs, py::ssize_t L) {
    if (pairs.ndim() != 2 || pairs.shape(1) != 2) shape_error("pairs: expected an M x 2 array");
    const py::ssize_t M = pairs.shape(0);
    const int *d = pairs.data();
    for (py::ssize_t m = 0; m < 2 * M; ++m)
        if (d[m] < 0 || d[m] >= L) shape_error("pairs: group index out of range");
    return M;
}

darray new_stack(std::vector<py::ssize_t> shape, double fill) {
    darray a(shape);
    double *d = a.mutable_data();
    for (py::ssize_t i = 0, n = a.size(); i < n; ++i) d[i] = fill;
    return a;
}

darray copy_of(const darray &a) {
    darray out(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    std::copy(a.data(), a.data() + a.size(), out.mutable_data());
    return out;
}

[[noreturn]] void memory_failure(const char *what) {
    PyErr_SetString(PyExc_MemoryError,
                    (std::string("the library could not obtain memory for ") + what).c_str());
    throw py::error_already_set();
}

// A valid address for an empty pair list (the library does not read it).
const GraphPair *pair_address(const iarray &pairs) {
    static const GraphPair none{0, 0};
    if (pairs.shape(0) == 0) return &none;
    return reinterpret_cast<const GraphPair *>(pairs.data());
}

// ---- Covariance of one group ------------------------------------------------
// The covariance as the R package forms it, bit for bit with the same BLAS:
// column means accumulated in long double and divided there (R's colMeans),
// the centred columns' cross-product by dsyrk with the upper triangle
// mirrored (R's crossprod), then division by n. x is column-major n x p
// (a Fortran-ordered array).
py::tuple covariance(py::array_t<double, py::array::f_style> x) {
    if (x.ndim() != 2) shape_error("x: expected a two-dimensional array");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    if (n < 1 || p < 1) shape_error("x: empty matrix");
    if (static_cast<double>(n) * p > std::numeric_limits<int>::max() ||
        static_cast<double>(p) * p > std::numeric_limits<int>::max())
        shape_error("x: too large for 32-bit BLAS counts");
    darray means(std::vector<py::ssize_t>{p});
    darray cov(std::vector<py::ssize_t>{p, p});
    std::vector<double> centred;
    centred.resize(static_cast<std::size_t>(n) * p);  // std::bad_alloc -> MemoryError
    const double *xd = x.data();
    double *md = means.mutable_data();
    double *cd = cov.mutable_data();
    {
        py::gil_scoped_release release;
        vorn::centred_covariance(xd, static_cast<int>(n), static_cast<int>(p), centred.data(),
                                 md, cd);
    }
    return py::make_tuple(cov, means);
}

// ---- Runs through the host interface ----------------------------------------
// A call runs without the GIL. The interrupt hook, called by the library on
// this (the calling) thread between columns, takes the GIL at most every
// vorn::kInterruptIntervalMs to run Python's signal handlers (PyErr_CheckSignals) and the
// caller's interrupt() when one was given; when either raises
// (KeyboardInterrupt for Ctrl-C) the exception is kept and the hook asks the
// library to stop, as it does when interrupt() returns true. Signal handlers
// run on the main thread only, so a call on another thread is stopped
// through interrupt(). The progress hook passes every event to the caller's
// progress(kind, index, total, change). The status is turned into an
// exception once the call has returned and the GIL is held again.

struct Poll {
    vorn::InterruptThrottle throttle;
    PyObject *interrupt = nullptr, *progress = nullptr;  // borrowed; may be null
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    bool raised = false, stop = false;

    Poll(const py::object &interrupt_fn, const py::object &progress_fn) {
        if (!interrupt_fn.is_none()) interrupt = interrupt_fn.ptr();
        if (!progress_fn.is_none()) progress = progress_fn.ptr();
    }
    // With the GIL held: keeps the pending Python exception.
    void keep_error() {
        PyErr_Fetch(&type, &value, &traceback);
        raised = true;
    }
};

bool poll_signals(void *user) {
    Poll &poll = *static_cast<Poll *>(user);
    if (poll.raised || poll.stop) return true;
    if (!poll.throttle.due()) return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
        poll.keep_error();
    } else if (poll.interrupt != nullptr) {
        PyObject *r = PyObject_CallNoArgs(poll.interrupt);
        if (r == nullptr) {
            poll.keep_error();
        } else {
            const int truth = PyObject_IsTrue(r);
            Py_DECREF(r);
            if (truth < 0) poll.keep_error();
            else poll.stop = truth != 0;
        }
    }
    PyGILState_Release(gil);
    return poll.raised || poll.stop;
}

void report_progress(void *user, const vorn::ProgressEvent &event) {
    Poll &poll = *static_cast<Poll *>(user);
    if (poll.progress == nullptr || poll.raised) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *r = PyObject_CallFunction(poll.progress, "illd", static_cast<int>(event.kind),
                                        event.index, event.total, event.change);
    if (r == nullptr) poll.keep_error();
    else Py_DECREF(r);
    PyGILState_Release(gil);
}

// Runs call(context) without the GIL and with one BLAS thread.
template <typename F>
vorn::RunStatus run_host(int threads, Poll &poll, F &&call) {
    vorn::RunContext ctx;
    ctx.threads = threads > 0 ? threads : 1;
    ctx.interrupt = poll_signals;
    if (poll.progress != nullptr) ctx.progress = report_progress;
    ctx.user = &poll;
    ctx.skip_idle_refits = true;
    ctx.settle_passes = true;
    ctx.row_warm_starts = true;
    ctx.block_descent = true;
    ctx.extrapolate_sweeps = true;
    vorn::RunStatus status;
    run_native([&] { status = call(ctx); });
    return status;
}

// Where a result check failed (report may be null), as " (group g,
// variable j)" with 0-based numbers, or nothing.
std::string check_place(const vorn::FitReport *report) {
    if (report == nullptr || report->check_graph < 0) return "";
    return " (group " + std::to_string(report->check_graph) + ", variable " +
           std::to_string(report->check_variable) + ")";
}

// Raises the exception that the status stands for (nothing for a result);
// report (may be null) says where a result check failed.
void raise_status(vorn::RunStatus status, Poll &poll, const char *what,
                  const vorn::FitReport *report = nullptr) {
    // A Python signal handler that raised wins over any other outcome, so
    // that its exception is neither lost nor leaked.
    if (poll.raised) {
        poll.raised = false;
        PyErr_Restore(poll.type, poll.value, poll.traceback);
        throw py::error_already_set();
    }
    switch (status) {
        case vorn::RunStatus::converged:
        case vorn::RunStatus::limit_reached:
            return;
        case vorn::RunStatus::interrupted:
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        case vorn::RunStatus::out_of_memory:
            memory_failure(what);
        case vorn::RunStatus::below_screening:
            // The same words as R's native_status.
            throw py::value_error(std::string(what) +
                                  " was asked for levels below those its screening holds "
                                  "every passing pair for");
        case vorn::RunStatus::non_finite:
            PyErr_SetString(PyExc_FloatingPointError,
                            (std::string(what) + " produced non-finite values" +
                             check_place(report) + "; check for nearly constant or collinear "
                             "variables or widely different variances, or increase lambda1")
                                .c_str());
            throw py::error_already_set();
        case vorn::RunStatus::unverified:
            PyErr_SetString(PyExc_FloatingPointError,
                            (std::string(what) + " did not pass its check (a precision matrix "
                             "not positive definite or its inverse wrong)" + check_place(report) +
                             "; check for nearly constant or collinear variables or widely "
                             "different variances, or increase lambda1")
                                .c_str());
            throw py::error_already_set();
    }
}

// The solvers a fit's sweeps ran (FitReport::solver) by their names in
// kSolverCodes, joined by " and "; "none" when no sweep ran.
std::string solver_name(unsigned bits) {
    std::string out;
    for (const vorn::NamedCode &c : vorn::kSolverCodes)
        if ((bits & static_cast<unsigned>(c.value)) != 0)
            out += (out.empty() ? "" : " and ") + std::string(c.name);
    return out.empty() ? "none" : out;
}

// How a fit's truncation passes ended (FitReport::pass_end), by its name in
// kPassStopCodes.
std::string pass_end_name(vorn::PassStop stop) {
    for (const vorn::NamedCode &c : vorn::kPassStopCodes)
        if (c.value == static_cast<int>(stop)) return c.name;
    return "none";
}

py::dict report_dict(const vorn::FitReport &r) {
    py::dict d;
    d["sweeps_all_ones"] = r.sweeps_l1;
    d["passes"] = r.passes;
    d["sweeps_passes"] = r.sweeps_passes;
    d["sweep_limit_all_ones"] = (r.limit & vorn::kSweepLimitL1) != 0;
    d["sweep_limit_passes"] = (r.limit & vorn::kSweepLimitPass) != 0;
    d["pass_limit"] = (r.limit & vorn::kPassLimit) != 0;
    d["components"] = r.components;
    d["multiplier_limits"] = r.multiplier_limits;
    d["descent_limits"] = r.descent_limits;
    d["solver"] = solver_name(r.solver);
    d["pass_end"] = pass_end_name(r.pass_end);
    d["settled_refits"] = r.settled_refits;
    return d;
}

struct Problem {
    py::ssize_t L = 0, p = 0, M = 0;
    vorn::FitProblem fp{};
};

Problem problem_of(const darray &cov, const iarray &pairs, const darray &weights, double tau,
                   double tol) {
    Problem pr;
    stack_sizes(cov, pr.L, pr.p);
    expect_shape(weights, "weights", {pr.L});
    pr.M = pair_count(pairs, pr.L);
    if (static_cast<double>(pr.M) * pr.p * pr.p > std::numeric_limits<int>::max())
        shape_error("pairs: too many pairs for the library's 32-bit element counts");
    pr.fp = vorn::FitProblem{cov.data(), weights.data(), pair_address(pairs), pr.p, pr.L, pr.M,
                             tau, tol};
    return pr;
}

// One fit, split by the screening when split is true: returns (omega, sigma,
// omega_l1, sigma_l1, components or None, report).
py::tuple fit(const darray &cov, const darray &omega_start, const darray &sigma_start,
              double lambda1, double lambda2, double tau, const iarray &pairs,
              const darray &weights, double tol, bool split, int threads,
              const py::object &progress, const py::object &interrupt, bool exact_zeros,
              double edge_tol, bool covariance_lasso) {
    Problem pr = problem_of(cov, pairs, weights, tau, tol);
    const py::ssize_t L = pr.L, p = pr.p;
    expect_shape(omega_start, "omega_start", {L, p, p});
    expect_shape(sigma_start, "sigma_start", {L, p, p});
    darray omega = new_stack({L, p, p}, 0.0);
    darray sigma = new_stack({L, p, p}, 0.0);
    darray omega_l1 = copy_of(omega_start);
    darray sigma_l1 = copy_of(sigma_start);
    iarray comp(std::vector<py::ssize_t>{p});
    double *o = omega.mutable_data(), *s = sigma.mutable_data();
    double *o1 = omega_l1.mutable_data(), *s1 = sigma_l1.mutable_data();
    int *c = comp.mutable_data();
    vorn::FitReport report;
    Poll poll(interrupt, progress);
    bool zeros_ok = true;
    const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &host) {
        // With exact zeros the column solves follow tol as well (host_api.h);
        // without, the result is the exported routine's.
        vorn::RunContext ctx = host;
        ctx.solve_to_tol = exact_zeros;
        ctx.covariance_lasso = covariance_lasso;
        const int max_pass = vorn::kDefaultMaxPass;
        const vorn::RunStatus st =
            split ? vorn::split_fit(ctx, pr.fp, lambda1, lambda2, max_pass, o, s, o1, s1, c,
                                    &report)
                  : vorn::fit(ctx, pr.fp, lambda1, lambda2, max_pass, o, s, o1, s1, &report);
        if (exact_zeros && (st == vorn::RunStatus::converged ||
                            st == vorn::RunStatus::limit_reached)) {
            vorn::GraphMatrices<double> mo, ms;
            mo.p = ms.p = p;
            double *const parts[4] = {o, s, o1, s1};
            for (int q = 0; q < 4; q += 2) {
                mo.stack = parts[q];
                ms.stack = parts[q + 1];
                zeros_ok = vorn::exact_zeros(mo, ms, L, edge_tol).ok && zeros_ok;
            }
        }
        return st;
    });
    raise_status(status, poll, "the fit", &report);
    if (!zeros_ok) raise_status(vorn::RunStatus::out_of_memory, poll, "the exact zeros");
    py::object components = py::none();
    if (split && report.components > 1) components = comp;
    return py::make_tuple(omega, sigma, omega_l1, sigma_l1, components, report_dict(report));
}

// Fits over lambda1_grid x lambda2_grid at every level of taus: returns
// (omega, sigma, omega_l1, sigma_l1, reports, done), omega and sigma
// T x N1 x N2 x L x p x p, the all-ones fits (which do not depend on tau)
// N1 x N2 x L x p x p, reports one list per level over the points fitted
// in grid order; done < N1 N2 when max_edges stopped the grid
// at the first level (the points after it are zero; the other levels hold
// the whole rows of those). With whole_first_row false the first row stops
// at its first point above max_edges as later rows do (a call that
// continues a grid).
py::tuple path(const darray &cov, const darray &omega_start, const darray &sigma_start,
               const darray &lambda1_grid, const darray &lambda2_grid, const darray &taus,
               const iarray &pairs, const darray &weights, double tol, int max_pass,
               bool split, double max_edges, double edge_tol, int threads,
               const py::object &progress, const py::object &interrupt,
               bool covariance_lasso, bool exact_zeros, bool whole_first_row) {
    if (taus.ndim() != 1 || taus.shape(0) < 1) shape_error("tau: expected a non-empty vector");
    const py::ssize_t T = taus.shape(0);
    Problem pr = problem_of(cov, pairs, weights, taus.data()[0], tol);
    const py::ssize_t L = pr.L, p = pr.p;
    expect_shape(omega_start, "omega_start", {L, p, p});
    expect_shape(sigma_start, "sigma_start", {L, p, p});
    if (lambda1_grid.ndim() != 1 || lambda1_grid.shape(0) < 1) shape_error("lambda1: expected a non-empty vector");
    if (lambda2_grid.ndim() != 1 || lambda2_grid.shape(0) < 1) shape_error("lambda2: expected a non-empty vector");
    const py::ssize_t N1 = lambda1_grid.shape(0), N2 = lambda2_grid.shape(0);
    if (static_cast<double>(N2) * L * p * p > std::numeric_limits<int>::max())
        shape_error("lambda2: the grid row is too large for the library's 32-bit element counts");
    const py::ssize_t block = L * p * p;
    if (static_cast<double>(T) * N1 * N2 > std::numeric_limits<int>::max())
        shape_error("tau: too many grid points");
    std::vector<py::ssize_t> shape{N1, N2, L, p, p};
    darray omega = new_stack({T, N1, N2, L, p, p}, 0.0);
    darray sigma = new_stack({T, N1, N2, L, p, p}, 0.0);
    darray omega_l1 = new_stack(shape, 0.0), sigma_l1 = new_stack(shape, 0.0);
    std::copy(omega_start.data(), omega_start.data() + block, omega_l1.mutable_data());
    std::copy(sigma_start.data(), sigma_start.data() + block, sigma_l1.mutable_data());
    std::vector<vorn::FitReport> reports(static_cast<std::size_t>(T * N1 * N2));
    vorn::PathOptions options;
    options.max_pass = max_pass;
    options.split = split;
    options.max_edges = max_edges;
    options.whole_first_row = whole_first_row;
    options.edge_tol = edge_tol;
    options.exact_zeros = exact_zeros;
    options.taus = taus.data();
    options.ntau = T;
    double *o = omega.mutable_data(), *s = sigma.mutable_data();
    double *o1 = omega_l1.mutable_data(), *s1 = sigma_l1.mutable_data();
    const double *l1 = lambda1_grid.data(), *l2 = lambda2_grid.data();
    vorn::index_t done = 0;
    Poll poll(interrupt, progress);
    const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &host) {
        vorn::RunContext ctx = host;
        ctx.covariance_lasso = covariance_lasso;
        ctx.solve_to_tol = exact_zeros;
        return vorn::path(ctx, pr.fp, l1, N1, l2, N2, options, o, s, o1, s1, reports.data(),
                          &done);
    });
    const vorn::FitReport *failed = nullptr;
    for (const vorn::FitReport &r : reports)
        if (failed == nullptr && r.check_graph >= 0) failed = &r;
    raise_status(status, poll, "the path", failed);
    py::list out;
    const py::ssize_t G = N1 * N2, rows = done / N2 * N2;
    for (py::ssize_t t = 0; t < T; ++t) {
        py::list level;
        for (py::ssize_t g = 0; g < (t == 0 ? done : rows); ++g)
            level.append(report_dict(reports[t * G + g]));
        out.append(level);
    }
    return py::make_tuple(omega, sigma, omega_l1, sigma_l1, out, static_cast<py::ssize_t>(done));
}

// A screening rule at the levels given (already on the rule's scale):
// the p x p marks, 1 at (i, j) with j <= i for each marked entry.
iarray screen(const darray &cov, double lambda1, double lambda2, const darray &weights,
              const std::string &rule) {
    py::ssize_t L, p;
    stack_sizes(cov, L, p);
    expect_shape(weights, "weights", {L});
    if (rule != "subset" && rule != "sorted") shape_error("rule: expected 'subset' or 'sorted'");
    iarray marks(std::vector<py::ssize_t>{p, p});
    int *m = marks.mutable_data();
    std::fill(m, m + p * p, 0);
    const double *c = cov.data(), *w = weights.data();
    const vorn::ScreenRule which =
        rule == "subset" ? vorn::ScreenRule::subset_sum : vorn::ScreenRule::sorted_mean;
    Poll poll{py::none(), py::none()};
    const vorn::RunStatus status = run_host(1, poll, [&](const vorn::RunContext &ctx) {
        return vorn::screen(ctx, which, m, c, lambda1, lambda2, w, p, L);
    });
    raise_status(status, poll, "the screening");
    return marks;
}

// ---- Rank correlations (kernel/rank_correlation.h) -------------------------
// The rank correlation matrix of the columns of x (n x p, Fortran-ordered,
// finite, n >= 2): Kendall's tau-b or Spearman's rho, with skeptic their
// nonparanormal transform; the columns' pairs on `threads` threads.
darray rank_correlation(py::array_t<double, py::array::f_style> x, const std::string &method,
                        bool skeptic, int threads) {
    if (x.ndim() != 2) shape_error("x: expected a two-dimensional array");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    if (n < 2 || p < 1) shape_error("x: expected at least two rows and one column");
    if (method != "kendall" && method != "spearman")
        shape_error("method: expected 'kendall' or 'spearman'");
    if (static_cast<double>(n) * p > std::numeric_limits<int>::max())
        shape_error("x: too large for 32-bit BLAS counts");
    darray out(std::vector<py::ssize_t>{p, p});
    const double *xd = x.data();
    double *od = out.mutable_data();
    const vorn::RankMethod which =
        method == "kendall" ? vorn::RankMethod::kendall : vorn::RankMethod::spearman;
    Poll poll{py::none(), py::none()};
    const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &ctx) {
        const vorn::RankRun run{ctx.threads, ctx.interrupt, ctx.user};
        return static_cast<vorn::RunStatus>(
            vorn::rank_correlation(xd, n, p, which, skeptic, run, od));
    });
    raise_status(status, poll, "the rank correlation");
    return out;
}

#ifdef VORN_FAULT_INJECTION
void fail_allocation_after(long countdown) { vorn::fail_allocation_after(countdown); }
#endif

void set_one_blas_thread(bool on) { one_blas_thread = on; }

// ---- The rules and conventions the R package shares (host_api.h) ------------

py::dict named_codes(const vorn::NamedCode *codes, int n) {
    py::dict d;
    for (int i = 0; i < n; ++i) d[codes[i].name] = codes[i].value;
    return d;
}

// The codes and defaults of the boundary, with the R package's names.
py::dict conventions() {
    py::dict d;
    d["status"] = named_codes(vorn::kStatusCodes, 7);
    d["limit_bits"] = named_codes(vorn::kLimitBitCodes, 3);
    d["progress_kinds"] = named_codes(vorn::kProgressCodes, 4);
    d["max_sweeps"] = vorn::kDefaultMaxSweeps;
    d["max_pass"] = vorn::kDefaultMaxPass;
    d["interrupt_interval_ms"] = static_cast<double>(vorn::kInterruptIntervalMs);
    py::tuple fields(vorn::kReportSize);
    for (int i = 0; i < vorn::kReportSize; ++i) fields[i] = py::str(vorn::kReportFields[i]);
    d["report_fields"] = fields;
    d["solver_bits"] = named_codes(vorn::kSolverCodes, 2);
    d["pass_ends"] = named_codes(vorn::kPassStopCodes, 6);
    return d;
}

// The edges (i < j) of L matrices of either form by the library's edge rule
// (vorn::edge_counts, edge_fills): a list of L int64 arrays m_k x 2,
// 0-based, ordered by i, then j.
py::list edge_lists(std::vector<vorn::EdgeMatrix> &mats, double edge_tol) {
    const py::ssize_t L = static_cast<py::ssize_t>(mats.size());
    vorn::index_t total = 0;
    for (const vorn::EdgeMatrix &m : mats) total += m.p;
    std::vector<double> d(static_cast<std::size_t>(total));
    std::vector<vorn::index_t> slot(static_cast<std::size_t>(total)), count(L);
    std::vector<double *> dk(L);
    std::vector<vorn::index_t *> sk(L);
    for (py::ssize_t k = 0, at = 0; k < L; at += mats[k].p, ++k) {
        dk[k] = d.data() + at;
        sk[k] = slot.data() + at;
    }
    {
        py::gil_scoped_release release;
        vorn::edge_counts(mats.data(), L, edge_tol, 1, dk.data(), sk.data(), count.data());
    }
    using larray = py::array_t<std::int64_t, py::array::c_style>;
    std::vector<larray> first, second;
    std::vector<std::int64_t *> fk(L), sc(L);
    for (py::ssize_t k = 0; k < L; ++k) {
        first.emplace_back(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count[k])});
        second.emplace_back(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count[k])});
        fk[k] = first[k].mutable_data();
        sc[k] = second[k].mutable_data();
    }
    {
        py::gil_scoped_release release;
        vorn::edge_fills<std::int64_t>(mats.data(), L, edge_tol, 1, dk.data(), sk.data(),
                                       fk.data(), sc.data(), 0);
    }
    py::list out;
    for (py::ssize_t k = 0; k < L; ++k) {
        larray e(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count[k]), 2});
        std::int64_t *ed = e.mutable_data();
        for (vorn::index_t q = 0; q < count[k]; ++q) {
            ed[2 * q] = fk[k][q];
            ed[2 * q + 1] = sc[k][q];
        }
        out.append(e);
    }
    return out;
}

// The edges of each matrix of an L x p x p stack (edge_lists).
py::list edges(const darray &omega, double edge_tol) {
    if (omega.ndim() != 3 || omega.shape(1) != omega.shape(2)) shape_error("omega: expected an L x p x p stack");
    const py::ssize_t L = omega.shape(0), p = omega.shape(1);
    std::vector<vorn::EdgeMatrix> mats(L);
    for (py::ssize_t k = 0; k < L; ++k) {
        mats[k].p = p;
        mats[k].dense = omega.data() + k * p * p;
    }
    return edge_lists(mats, edge_tol);
}

// Connected components of a symmetric p x p boolean pattern: int64 labels
// 0, 1, ... in the order of each component's first variable.
py::array_t<std::int64_t> components(py::array_t<bool, py::array::c_style | py::array::forcecast> adj) {
    if (adj.ndim() != 2 || adj.shape(0) != adj.shape(1)) shape_error("adj: expected a p x p array");
    const py::ssize_t p = adj.shape(0);
    py::array_t<std::int64_t> comp(std::vector<py::ssize_t>{p});
    if (vorn::label_components(adj.data(), p, comp.mutable_data(), std::int64_t{0}) < 0)
        memory_failure("the components");
    return comp;
}

// ---- Sparse symmetric matrices -------------------------------------------------
// A p x p matrix in compressed columns (scipy's indptr, indices, data as
// int32 / float64, no entry stored twice).
using carray = py::array_t<int, py::array::c_style | py::array::forcecast>;

void check_csc(const carray &indptr, const carray &indices, py::ssize_t values) {
    if (indptr.ndim() != 1 || indptr.size() < 1 || indices.ndim() != 1)
        shape_error("indptr, indices: expected compressed columns");
    const py::ssize_t p = indptr.size() - 1, nz = indices.size();
    const int *cp = indptr.data(), *r = indices.data();
    if (cp[0] != 0 || cp[p] != nz || (values >= 0 && values != nz))
        shape_error("indptr, indices: inconsistent compressed columns");
    for (py::ssize_t j = 0; j < p; ++j)
        if (cp[j + 1] < cp[j]) shape_error("indptr: decreasing column starts");
    for (py::ssize_t e = 0; e < nz; ++e)
        if (r[e] < 0 || r[e] >= p) shape_error("indices: row index out of range");
}

// Connected components of a sparse matrix's off-diagonal pattern (every
// stored entry, either triangle): int64 labels 0, 1, ... in the order of
// each component's first variable.
py::array_t<std::int64_t> sparse_components(const carray &indptr, const carray &indices) {
    check_csc(indptr, indices, -1);
    const py::ssize_t p = indptr.size() - 1;
    std::vector<int> comp(static_cast<std::size_t>(p));
    vorn::index_t count = 0;
    {
        py::gil_scoped_release release;
        count = vorn::csc_components(p, indptr.data(), indices.data(), comp.data(), 0);
    }
    if (count < 0) memory_failure("the components");
    py::array_t<std::int64_t> out(std::vector<py::ssize_t>{p});
    std::copy(comp.begin(), comp.end(), out.mutable_data());
    return out;
}

// The edges of L sparse matrices, each (indptr, indices, data), by the
// library's edge rule on their stored upper triangles (edge_lists).
py::list sparse_edges(const py::list &matrices, double edge_tol) {
    std::vector<carray> parts;
    std::vector<darray> values;
    for (const py::handle &m : matrices) {
        const py::tuple t = m.cast<py::tuple>();
        if (t.size() != 3) shape_error("matrices: expected (indptr, indices, data) each");
        parts.push_back(t[0].cast<carray>());
        parts.push_back(t[1].cast<carray>());
        values.push_back(t[2].cast<darray>());
        if (values.back().ndim() != 1) shape_error("data: expected a vector");
        check_csc(parts[parts.size() - 2], parts.back(), values.back().size());
    }
    std::vector<vorn::EdgeMatrix> mats(values.size());
    for (std::size_t k = 0; k < mats.size(); ++k) {
        mats[k].p = parts[2 * k].size() - 1;
        mats[k].colptr = parts[2 * k].data();
        mats[k].rows = parts[2 * k + 1].data();
        mats[k].x = values[k].data();
    }
    return edge_lists(mats, edge_tol);
}

// A dense p x p omega (and sigma, or None) as compressed columns
// (vorn::DensePair): ((data, indices, indptr) of omega's nonzero entries,
// those of sigma's entries within the components of omega's pattern, or
// None).
py::tuple sparse_pair(const darray &omega, const py::object &sigma) {
    if (omega.ndim() != 2 || omega.shape(0) != omega.shape(1)) shape_error("omega: expected a p x p array");
    const py::ssize_t p = omega.shape(0);
    darray s;
    if (!sigma.is_none()) {
        s = sigma.cast<darray>();
        expect_shape(s, "sigma", {p, p});
    }
    vorn::DensePair pair;
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = pair.prepare(p, omega.data(), true);
    }
    if (!ok) memory_failure("the components");
    using larray = py::array_t<std::int64_t>;
    const auto csc = [p](py::ssize_t nz) {
        return py::make_tuple(py::array_t<double>(std::vector<py::ssize_t>{nz}),
                              larray(std::vector<py::ssize_t>{nz}),
                              larray(std::vector<py::ssize_t>{p + 1}));
    };
    const auto fill = [](const py::tuple &t, auto write) {
        write(t[2].cast<larray>().mutable_data(), t[1].cast<larray>().mutable_data(),
              t[0].cast<py::array_t<double>>().mutable_data());
    };
    const py::tuple o = csc(pair.omega_nonzeros());
    fill(o, [&](std::int64_t *cp, std::int64_t *r, double *x) { pair.omega_csc(cp, r, x); });
    if (sigma.is_none()) return py::make_tuple(o, py::none());
    const py::tuple t = csc(pair.sigma_entries());
    fill(t, [&](std::int64_t *cp, std::int64_t *r, double *x) { pair.sigma_csc(s.data(), cp, r, x); });
    return py::make_tuple(o, t);
}

// vorn::sparse_blocks of a symmetric sparse matrix: (logdet, inverse), logdet
// None when a block is not positive definite, inverse (data, indices,
// indptr) of the block-diagonal inverse when asked for and positive
// definite, else None.
py::tuple sparse_blocks(const carray &indptr, const carray &indices, const darray &data,
                        bool inverse) {
    if (data.ndim() != 1) shape_error("data: expected a vector");
    check_csc(indptr, indices, data.size());
    const py::ssize_t p = indptr.size() - 1;
    vorn::SparseBlocks blocks;
    vorn::BlockOutcome outcome = vorn::BlockOutcome::out_of_memory;
    run_native([&] {
        outcome = vorn::sparse_blocks(p, indptr.data(), indices.data(), data.data(), inverse,
                                      std::numeric_limits<vorn::index_t>::max(), blocks);
    });
    if (outcome == vorn::BlockOutcome::out_of_memory || outcome == vorn::BlockOutcome::too_large)
        memory_failure("the blocks");
    if (outcome != vorn::BlockOutcome::factored) return py::make_tuple(py::none(), py::none());
    if (!inverse) return py::make_tuple(blocks.logdet(), py::none());
    const py::ssize_t nz = blocks.inverse_nonzeros();
    py::array_t<double> x(std::vector<py::ssize_t>{nz});
    py::array_t<std::int64_t> rows(std::vector<py::ssize_t>{nz});
    py::array_t<std::int64_t> cols(std::vector<py::ssize_t>{p + 1});
    blocks.inverse_csc(cols.mutable_data(), rows.mutable_data(), x.mutable_data());
    return py::make_tuple(blocks.logdet(), py::make_tuple(x, rows, cols));
}

// ---- The fit from data ------------------------------------------------------
// The groups' data (each a Fortran-ordered n_k x p float64 array) centred as
// covariance() centres them, so that the entries are the covariance
// route's; no p x p matrix is formed.
using farray = py::array_t<double, py::array::f_style>;

struct CentredGroups {
    std::vector<std::vector<double>> columns;
    std::vector<const double *> x;
    std::vector<int> n;
    std::vector<double> divisor;
    std::vector<darray> means;  // each group's column means, as _core.covariance gives them
    py::ssize_t p = 0;
};

CentredGroups centred_groups(const py::list &xs) {
    CentredGroups g;
    const py::ssize_t L = static_cast<py::ssize_t>(xs.size());
    if (L < 1) shape_error("xs: no groups");
    std::vector<farray> arrays;
    for (py::ssize_t k = 0; k < L; ++k) {
        farray a = xs[k].cast<farray>();
        if (a.ndim() != 2) shape_error("xs: expected two-dimensional arrays");
        if (k == 0) g.p = a.shape(1);
        if (a.shape(1) != g.p || a.shape(0) < 1 || g.p < 1) shape_error("xs: wrong shape");
        if (static_cast<double>(a.shape(0)) * g.p > std::numeric_limits<int>::max())
            shape_error("xs: too large for 32-bit BLAS counts");
        arrays.push_back(a);
    }
    for (const farray &a : arrays) {
        const int n = static_cast<int>(a.shape(0));
        g.columns.emplace_back(static_cast<std::size_t>(n) * g.p);  // bad_alloc -> MemoryError
        g.means.emplace_back(std::vector<py::ssize_t>{g.p});
        const double *src = a.data();
        double *dst = g.columns.back().data();
        double *mean = g.means.back().mutable_data();
        {
            py::gil_scoped_release release;
            vorn::centre_columns(src, n, g.p, dst, mean);
        }
        g.n.push_back(n);
        g.divisor.push_back(static_cast<double>(n));
    }
    for (const auto &c : g.columns) g.x.push_back(c.data());
    return g;
}

// The CSC arrays (data, indices, indptr) of group k's result.
py::tuple csc_arrays(const vorn::DataFit &fit, vorn::DataResult which, py::ssize_t k) {
    const py::ssize_t p = fit.p(), nz = fit.nonzeros(which, k);
    py::array_t<double> data(std::vector<py::ssize_t>{nz});
    py::array_t<std::int64_t> indices(std::vector<py::ssize_t>{nz});
    py::array_t<std::int64_t> indptr(std::vector<py::ssize_t>{p + 1});
    fit.csc(which, k, indptr.mutable_data(), indices.mutable_data(), data.mutable_data());
    return py::make_tuple(data, indices, indptr);
}

// The split fit from data: dict(omega, sigma, omega_l1, sigma_l1: lists of L
// (data, indices, indptr) for scipy.sparse.csc_array((data, indices,
// indptr), shape=(p, p)); components (int32, 1 ..); report). scale (None
// or L arrays of p factors): standardised entries.
py::dict fit_data(const py::list &xs, double lambda1, double lambda2, double tau,
                  const iarray &pairs, const darray &weights, double tol, int threads,
                  bool exact_zeros, double edge_tol, const py::object &scale,
                  const py::object &progress, const py::object &interrupt,
                  bool covariance_lasso) {
    CentredGroups g = centred_groups(xs);
    const py::ssize_t L = static_cast<py::ssize_t>(g.x.size()), p = g.p;
    expect_shape(weights, "weights", {L});
    const py::ssize_t M = pair_count(pairs, L);
    std::vector<darray> scales;
    std::vector<const double *> scale_ptr;
    if (!scale.is_none()) {
        const py::list s = scale.cast<py::list>();
        if (static_cast<py::ssize_t>(s.size()) != L) shape_error("scale: one array per group");
        for (py::ssize_t k = 0; k < L; ++k) {
            scales.push_back(s[k].cast<darray>());
            expect_shape(scales.back(), "scale", {p});
            scale_ptr.push_back(scales.back().data());
        }
    }
    const vorn::DataProblem problem{g.x.data(), g.n.data(), g.divisor.data(),
                                    scale_ptr.empty() ? nullptr : scale_ptr.data(),
                                    weights.data(), pair_address(pairs), p, L, M, tau, tol};
    vorn::DataFit fit;
    Poll poll(interrupt, progress);
    const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &host) {
        vorn::RunContext ctx = host;
        ctx.solve_to_tol = exact_zeros;
        ctx.covariance_lasso = covariance_lasso;
        return vorn::fit_data(ctx, problem, lambda1, lambda2, vorn::kDefaultMaxPass,
                              exact_zeros ? edge_tol : -1.0, fit);
    });
    raise_status(status, poll, "the fit", &fit.report);
    py::dict out;
    const char *names[4] = {"omega", "sigma", "omega_l1", "sigma_l1"};
    for (int r = 0; r < 4; ++r) {
        py::list parts;
        for (py::ssize_t k = 0; k < L; ++k)
            parts.append(csc_arrays(fit, static_cast<vorn::DataResult>(r), k));
        out[names[r]] = parts;
    }
    iarray comp(std::vector<py::ssize_t>{p});
    std::copy(fit.components(), fit.components() + p, comp.mutable_data());
    out["components"] = comp;
    out["report"] = report_dict(fit.report);
    return out;
}

// The groups' variances (the covariance route's diagonals) from their data;
// with means, (variances, column means) as two lists.
py::object data_variances(const py::list &xs, int threads, bool means) {
    CentredGroups g = centred_groups(xs);
    const py::ssize_t L = static_cast<py::ssize_t>(g.x.size());
    py::list out;
    std::vector<double *> var;
    std::vector<darray> arrays;
    for (py::ssize_t k = 0; k < L; ++k) {
        arrays.emplace_back(std::vector<py::ssize_t>{g.p});
        var.push_back(arrays.back().mutable_data());
    }
    const vorn::DataProblem problem{g.x.data(), g.n.data(), g.divisor.data(), nullptr, nullptr,
                                    nullptr, g.p, L, 0, 0.0, 0.0};
    run_native([&] { vorn::data_variances(problem, threads, var.data()); });
    for (auto &a : arrays) out.append(a);
    if (!means) return std::move(out);
    py::list mu;
    for (auto &a : g.means) mu.append(a);
    return py::make_tuple(out, mu);
}

// Group k's covariance entries of prob at the 0-based pairs (i[e], j[e])
// (vorn::data_entries), the pairs checked against its p variables.
using pair_index = py::array_t<int, py::array::c_style | py::array::forcecast>;
using index_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
darray entries_of(const vorn::DataProblem &prob, py::ssize_t k, const pair_index &i,
                  const pair_index &j) {
    if (i.ndim() != 1 || j.ndim() != 1 || i.shape(0) != j.shape(0))
        shape_error("i, j: expected two index arrays of one length");
    const py::ssize_t count = i.shape(0), p = prob.p;
    const int *a = i.data(), *b = j.data();
    for (py::ssize_t e = 0; e < count; ++e)
        if (a[e] < 0 || b[e] < 0 || a[e] >= p || b[e] >= p)
            throw py::index_error("an entry outside the matrix");
    darray out(std::vector<py::ssize_t>{count});
    double *dst = out.mutable_data();
    run_native([&] { vorn::data_entries(prob, k, a, b, count, dst); });
    return out;
}

// ---- The path from data ----------------------------------------------------
// A path from data held for Python: the centred groups (which the path reads
// and the criteria's entries come from), the scale factors, and the native
// path's screening and last fits until release().
struct DataPathHolder {
    CentredGroups groups;
    std::vector<darray> scales;
    std::vector<const double *> scale_ptr;
    std::vector<double> weights;
    std::vector<GraphPair> pairs;
    std::unique_ptr<vorn::DataPath> path;

    vorn::DataProblem problem(double tau, double tol) const {
        return vorn::DataProblem{groups.x.data(), groups.n.data(), groups.divisor.data(),
                                 scale_ptr.empty() ? nullptr : scale_ptr.data(),
                                 weights.data(), pairs.data(), groups.p,
                                 static_cast<vorn::index_t>(groups.x.size()),
                                 static_cast<vorn::index_t>(pairs.size()), tau, tol};
    }

    vorn::DataPath &live() {
        if (!path) throw py::value_error("the path's screening was released");
        return *path;
    }

    // Fits grid point (lambda1, lambda2) at the levels taus from the start
    // asked for (0 identity, 1 the point before, 2 the last row's first):
    // dict(omega: T lists of L (data, indices, indptr), omega_l1: L of them,
    // reports: T dicts, components: int32 1 ..).
    py::dict fit_point(double lambda1, double lambda2, const darray &taus, double tol,
                       int max_pass, int threads, double edge_tol, bool solve_to_tol,
                       bool covariance_lasso, int start, bool row_first,
                       const py::object &progress, const py::object &interrupt) {
        vorn::DataPath &dp = live();
        if (start < 0 || start > 2) throw py::value_error("start must be 0, 1 or 2");
        if (taus.ndim() != 1 || taus.shape(0) < 1) shape_error("taus: expected levels");
        const vorn::index_t T = taus.shape(0), L = dp.L(), p = dp.p();
        std::vector<vorn::RunStatus> statuses(static_cast<std::size_t>(T),
                                              vorn::RunStatus::out_of_memory);
        Poll poll(interrupt, progress);
        const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &host) {
            vorn::RunContext ctx = host;
            ctx.solve_to_tol = solve_to_tol;
            ctx.covariance_lasso = covariance_lasso;
            return dp.fit_point(ctx, lambda1, lambda2, taus.data(), T, tol, max_pass, edge_tol,
                                static_cast<vorn::DataStart>(start), row_first,
                                statuses.data());
        });
        const vorn::FitReport *where = nullptr;
        for (vorn::index_t t = 0; t < T && t < dp.level_count(); ++t)
            if (statuses[t] == status) where = &dp.level(t).report;
        raise_status(status, poll, "the path", where);
        py::list omega, reports;
        for (vorn::index_t t = 0; t < T; ++t) {
            py::list parts;
            for (vorn::index_t k = 0; k < L; ++k)
                parts.append(csc_arrays(dp.level(t), vorn::DataResult::omega, k));
            omega.append(parts);
            reports.append(report_dict(dp.level(t).report));
        }
        py::list ones;
        for (vorn::index_t k = 0; k < L; ++k)
            ones.append(csc_arrays(dp.level(0), vorn::DataResult::omega_l1, k));
        iarray comp(std::vector<py::ssize_t>{static_cast<py::ssize_t>(p)});
        std::copy(dp.level(0).components(), dp.level(0).components() + p, comp.mutable_data());
        py::dict out;
        out["omega"] = omega;
        out["omega_l1"] = ones;
        out["reports"] = reports;
        out["components"] = comp;
        return out;
    }

    // Fits a batch of grid points in one call (vorn::DataPath::fit_batch),
    // the items in grid order, all arrays one per item: start (an earlier
    // item, 0-based; -1 the identity; -2 the point last fitted as a row's
    // first), cap, and a probe's condition and hint items [cond_begin,
    // cond_end), [hint_begin, hint_end) (empty for a point). An interrupt
    // or a failed allocation of the whole batch raises at once. Returns one
    // dict per item: state (vorn::DataItemResult::State); a fitted item
    // also has omega, omega_l1, reports and components as fit_point's and
    // edges; a failed one has error, the exception its status stands for,
    // for the caller to raise where it reads the item. progress (None or
    // progress(kind, index, total, change)) is told of each kept grid point
    // in grid order while the batch runs, on this thread.
    py::list fit_batch(const darray &lambda1, const darray &lambda2, const index_array &start,
                       const py::array_t<bool, py::array::c_style | py::array::forcecast> &cap,
                       const index_array &cond_begin, const index_array &cond_end,
                       const index_array &hint_begin, const index_array &hint_end,
                       const darray &taus, double tol, int max_pass, int threads,
                       double edge_tol, double count_tol, double max_edges, bool solve_to_tol,
                       bool covariance_lasso, const py::object &progress,
                       const py::object &interrupt) {
        vorn::DataPath &dp = live();
        if (taus.ndim() != 1 || taus.shape(0) < 1) shape_error("taus: expected levels");
        const py::ssize_t n = lambda1.ndim() == 1 ? lambda1.shape(0) : -1;
        auto same = [n](const py::array &a) { return a.ndim() == 1 && a.shape(0) == n; };
        if (n < 0 || !same(lambda2) || !same(start) || !same(cap) || !same(cond_begin) ||
            !same(cond_end) || !same(hint_begin) || !same(hint_end))
            shape_error("the items' arrays: expected one length");
        std::vector<vorn::DataItem> items(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            vorn::DataItem &it = items[static_cast<std::size_t>(i)];
            const long long s = start.data()[i];
            if (s >= i || s < -2) throw py::value_error("an item's start is not an earlier item");
            it.lambda1 = lambda1.data()[i];
            it.lambda2 = lambda2.data()[i];
            it.start = s == -1 ? vorn::DataItem::kStartIdentity
                       : s == -2 ? vorn::DataItem::kStartRow
                                 : static_cast<vorn::index_t>(s);
            it.cap = cap.data()[i];
            it.cond_begin = static_cast<vorn::index_t>(cond_begin.data()[i]);
            it.cond_end = static_cast<vorn::index_t>(cond_end.data()[i]);
            it.hint_begin = static_cast<vorn::index_t>(hint_begin.data()[i]);
            it.hint_end = static_cast<vorn::index_t>(hint_end.data()[i]);
        }
        std::vector<vorn::DataItemResult> res(static_cast<std::size_t>(n));
        const vorn::index_t T = taus.shape(0), L = dp.L(), p = dp.p();
        Poll poll(interrupt, progress);
        const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &host) {
            vorn::RunContext ctx = host;
            ctx.solve_to_tol = solve_to_tol;
            ctx.covariance_lasso = covariance_lasso;
            return dp.fit_batch(ctx, items.data(), static_cast<vorn::index_t>(n), taus.data(),
                                T, tol, max_pass, edge_tol, count_tol, max_edges, res.data());
        });
        raise_status(status, poll, "the path");
        // A part as fit_point's (data, indices, indptr), with 64-bit indices.
        auto part = [p](const vorn::DataCsc &c) {
            if (!c.ok) memory_failure("the path (a fit too large for its indices)");
            const py::ssize_t nz = static_cast<py::ssize_t>(c.rows.size());
            py::array_t<double> data(std::vector<py::ssize_t>{nz});
            py::array_t<std::int64_t> indices(std::vector<py::ssize_t>{nz});
            py::array_t<std::int64_t> indptr(std::vector<py::ssize_t>{p + 1});
            std::copy(c.x.begin(), c.x.end(), data.mutable_data());
            std::copy(c.rows.begin(), c.rows.end(), indices.mutable_data());
            std::copy(c.colptr.begin(), c.colptr.end(), indptr.mutable_data());
            return py::make_tuple(data, indices, indptr);
        };
        py::list out;
        for (py::ssize_t i = 0; i < n; ++i) {
            vorn::DataItemResult &r = res[static_cast<std::size_t>(i)];
            py::dict d;
            d["state"] = static_cast<int>(r.state);
            const vorn::index_t levels = static_cast<vorn::index_t>(r.status.size());
            if (r.state == vorn::DataItemResult::failed) {
                // Its first level that did not give a result, raised as
                // fit_point raises a point's status.
                vorn::RunStatus worst = vorn::RunStatus::converged;
                const vorn::FitReport *where = nullptr;
                for (vorn::index_t t = 0; t < levels; ++t) {
                    const vorn::RunStatus st = r.status[static_cast<std::size_t>(t)];
                    if (st != vorn::RunStatus::converged &&
                        st != vorn::RunStatus::limit_reached) {
                        worst = st;
                        where = t < static_cast<vorn::index_t>(r.report.size())
                                    ? &r.report[static_cast<std::size_t>(t)]
                                    : nullptr;
                        break;
                    }
                }
                if (worst == vorn::RunStatus::converged) worst = vorn::RunStatus::out_of_memory;
                try {
                    raise_status(worst, poll, "the path", where);
                } catch (py::error_already_set &e) {
                    d["error"] = e.value();
                }
            } else if (r.state == vorn::DataItemResult::fitted) {
                py::list omega, reports;
                for (vorn::index_t t = 0; t < levels; ++t) {
                    py::list parts;
                    for (vorn::index_t k = 0; k < L; ++k)
                        parts.append(part(r.omega[static_cast<std::size_t>(t * L + k)]));
                    omega.append(parts);
                    reports.append(report_dict(r.report[static_cast<std::size_t>(t)]));
                }
                py::list ones;
                for (vorn::index_t k = 0; k < L; ++k)
                    ones.append(part(r.omega_l1[static_cast<std::size_t>(k)]));
                const py::ssize_t nc = static_cast<py::ssize_t>(r.components.size());
                iarray comp(std::vector<py::ssize_t>{nc});
                std::copy(r.components.begin(), r.components.end(), comp.mutable_data());
                d["omega"] = omega;
                d["omega_l1"] = ones;
                d["reports"] = reports;
                d["components"] = comp;
                d["edges"] = static_cast<long long>(r.edges);
            }
            // The compacted fit goes back as soon as it is copied.
            r = vorn::DataItemResult{};
            out.append(d);
        }
        return out;
    }

    // Group k's covariance entries at the 0-based pairs (i[e], j[e]), formed
    // from its data as the screening forms them.
    darray entries(py::ssize_t k, const pair_index &i, const pair_index &j) const {
        if (k < 0 || k >= static_cast<py::ssize_t>(groups.x.size()))
            throw py::index_error("no such group");
        return entries_of(problem(0.0, 0.0), k, i, j);
    }
};

// The covariance entries at the 0-based pairs (i[e], j[e]) of data x (n x
// p, already centred, and scaled where the entries are to be), divisor n,
// formed as the screening forms them: cross-validation's held-out moments
// on a sparse path (the held-out rows about the training means).
darray data_entries(const py::array_t<double, py::array::f_style | py::array::forcecast> &x,
                    const pair_index &i, const pair_index &j) {
    if (x.ndim() != 2) shape_error("x: expected a two-dimensional array");
    if (static_cast<double>(x.shape(0)) * x.shape(1) > std::numeric_limits<int>::max())
        shape_error("x: too large for 32-bit BLAS counts");
    const double *xs[] = {x.data()};
    const int rows[] = {static_cast<int>(x.shape(0))};
    const double divisor[] = {static_cast<double>(x.shape(0))};
    const vorn::DataProblem prob{xs,      rows,    divisor, nullptr, nullptr,
                                 nullptr, x.shape(1), 1, 0,       0.0,     0.0};
    return entries_of(prob, 0, i, j);
}

// Screens the groups' data once at the path's smallest levels (lambda1,
// lambda2) for a path from data; with levels, also returns the largest
// c(max |s_ij|, max |w_a s^a - w_b s^b|) for a default grid; with end
// ((top, ratio, cap) of a default grid whose end will be placed), the
// screening bounded for it (vorn::GridEnd). Returns (holder, levels or
// None).
py::tuple data_path(const py::list &xs, const iarray &pairs, const darray &weights,
                    const py::object &scale, double lambda1, double lambda2, int threads,
                    bool levels, const py::object &interrupt, const py::object &end) {
    auto h = std::make_unique<DataPathHolder>();
    h->groups = centred_groups(xs);
    const py::ssize_t L = static_cast<py::ssize_t>(h->groups.x.size()), p = h->groups.p;
    expect_shape(weights, "weights", {L});
    const py::ssize_t M = pair_count(pairs, L);
    if (!scale.is_none()) {
        const py::list s = scale.cast<py::list>();
        if (static_cast<py::ssize_t>(s.size()) != L) shape_error("scale: one array per group");
        for (py::ssize_t k = 0; k < L; ++k) {
            h->scales.push_back(copy_of(s[k].cast<darray>()));
            expect_shape(h->scales.back(), "scale", {p});
            h->scale_ptr.push_back(h->scales.back().data());
        }
    }
    h->weights.assign(weights.data(), weights.data() + L);
    const GraphPair *pp = pair_address(pairs);
    h->pairs.assign(pp, pp + M);
    h->path = std::make_unique<vorn::DataPath>();
    double top[2] = {0.0, 0.0};
    const vorn::DataProblem prob = h->problem(0.0, 0.0);
    Poll poll(interrupt, py::none());
    vorn::DataPath &dp = *h->path;
    vorn::GridEnd grid_end;
    if (!end.is_none()) {
        const py::tuple e = end.cast<py::tuple>();
        if (e.size() != 3) shape_error("end: expected (top, ratio, cap)");
        const double cap = e[2].cast<double>();
        grid_end.top = e[0].cast<double>();
        grid_end.ratio = e[1].cast<double>();
        grid_end.cap = cap >= 9.0e15 ? static_cast<vorn::index_t>(9.0e15)
                                     : static_cast<vorn::index_t>(cap);
    }
    const vorn::GridEnd *bounded = end.is_none() ? nullptr : &grid_end;
    const vorn::RunStatus status = run_host(threads, poll, [&](const vorn::RunContext &ctx) {
        return dp.screen(ctx, prob, lambda1, lambda2, levels ? top : nullptr, bounded);
    });
    raise_status(status, poll, "the screening of the path");
    py::object lv = py::none();
    if (levels) lv = py::make_tuple(top[0], top[1]);
    return py::make_tuple(py::cast(std::move(h)), lv);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native fits, paths and screening rules of vorn (internal).";
    m.def("covariance", &covariance, py::arg("x"));
    m.def("fit", &fit, py::arg("cov"), py::arg("omega_start"), py::arg("sigma_start"),
          py::arg("lambda1"), py::arg("lambda2"), py::arg("tau"), py::arg("pairs"),
          py::arg("weights"), py::arg("tol"), py::arg("split"), py::arg("threads"),
          py::arg("progress") = py::none(), py::arg("interrupt") = py::none(),
          py::arg("exact_zeros") = false, py::arg("edge_tol") = 0.0,
          py::arg("covariance_lasso") = false);
    m.def("path", &path, py::arg("cov"), py::arg("omega_start"), py::arg("sigma_start"),
          py::arg("lambda1"), py::arg("lambda2"), py::arg("tau"), py::arg("pairs"),
          py::arg("weights"), py::arg("tol"), py::arg("max_pass"), py::arg("split"),
          py::arg("max_edges"), py::arg("edge_tol"), py::arg("threads"),
          py::arg("progress") = py::none(), py::arg("interrupt") = py::none(),
          py::arg("covariance_lasso") = false, py::arg("exact_zeros") = false,
          py::arg("whole_first_row") = true);
    m.def("fit_data", &fit_data, py::arg("xs"), py::arg("lambda1"), py::arg("lambda2"),
          py::arg("tau"), py::arg("pairs"), py::arg("weights"), py::arg("tol"),
          py::arg("threads"), py::arg("exact_zeros") = true, py::arg("edge_tol") = 1e-5,
          py::arg("scale") = py::none(), py::arg("progress") = py::none(),
          py::arg("interrupt") = py::none(), py::arg("covariance_lasso") = false);
    m.def("data_entries", &data_entries, py::arg("x"), py::arg("i"), py::arg("j"));
    m.def("data_variances", &data_variances, py::arg("xs"), py::arg("threads") = 1,
          py::arg("means") = false);
    py::class_<DataPathHolder>(m, "DataPath")
        .def("fit_point", &DataPathHolder::fit_point, py::arg("lambda1"), py::arg("lambda2"),
             py::arg("taus"), py::arg("tol"), py::arg("max_pass"), py::arg("threads"),
             py::arg("edge_tol"), py::arg("solve_to_tol"), py::arg("covariance_lasso"),
             py::arg("start"), py::arg("row_first"), py::arg("progress") = py::none(),
             py::arg("interrupt") = py::none())
        .def("fit_batch", &DataPathHolder::fit_batch, py::arg("lambda1"), py::arg("lambda2"),
             py::arg("start"), py::arg("cap"), py::arg("cond_begin"), py::arg("cond_end"),
             py::arg("hint_begin"), py::arg("hint_end"), py::arg("taus"), py::arg("tol"),
             py::arg("max_pass"), py::arg("threads"), py::arg("edge_tol"),
             py::arg("count_tol"), py::arg("max_edges"), py::arg("solve_to_tol"),
             py::arg("covariance_lasso"), py::arg("progress") = py::none(),
             py::arg("interrupt") = py::none())
        .def("entries", &DataPathHolder::entries, py::arg("k"), py::arg("i"), py::arg("j"))
        .def("largest_component",
             [](DataPathHolder &h, double lambda1, double lambda2) {
                 return static_cast<long long>(h.live().largest_component(lambda1, lambda2));
             },
             py::arg("lambda1"), py::arg("lambda2"))
        .def("lowest_ratio",
             [](DataPathHolder &h, double top, double lambda2, double cap, double ratio) {
                 const vorn::index_t limit = cap >= 9.0e15
                                                 ? static_cast<vorn::index_t>(9.0e15)
                                                 : static_cast<vorn::index_t>(cap);
                 return h.live().lowest_ratio(top, lambda2, limit, ratio);
             },
             py::arg("top"), py::arg("lambda2"), py::arg("cap"), py::arg("ratio"))
        .def("keep_entries",
             [](DataPathHolder &h, double lambda1, double lambda2) {
                 h.live().keep_entries(lambda1, lambda2);
             },
             py::arg("lambda1"), py::arg("lambda2"))
        .def("release", [](DataPathHolder &h) { h.path.reset(); });
    m.def("data_path", &data_path, py::arg("xs"), py::arg("pairs"), py::arg("weights"),
          py::arg("scale"), py::arg("lambda1"), py::arg("lambda2"), py::arg("threads"),
          py::arg("levels"), py::arg("interrupt") = py::none(), py::arg("end") = py::none());
    m.def("screen", &screen, py::arg("cov"), py::arg("lambda1"), py::arg("lambda2"),
          py::arg("weights"), py::arg("rule"));
    m.def("rank_correlation", &rank_correlation, py::arg("x"), py::arg("method"),
          py::arg("skeptic"), py::arg("threads"));
#ifdef VORN_FAULT_INJECTION
    m.def("fail_allocation_after", &fail_allocation_after, py::arg("countdown"));
#endif
    m.def("set_one_blas_thread", &set_one_blas_thread, py::arg("on"));
    // The BLAS's thread count (-1 without a control), set to wanted >= 1
    // afterwards.
    m.def("blas_threads", [](int wanted) { return vorn::blas_threads(wanted); },
          py::arg("wanted") = 0);
    m.def("conventions", &conventions);
    m.def("edges", &edges, py::arg("omega"), py::arg("edge_tol"));
    m.def("components", &components, py::arg("adj"));
    m.def("sparse_pair", &sparse_pair, py::arg("omega"), py::arg("sigma") = py::none());
    m.def("sparse_edges", &sparse_edges, py::arg("matrices"), py::arg("edge_tol"));
    m.def("sparse_components", &sparse_components, py::arg("indptr"), py::arg("indices"));
    m.def("sparse_blocks", &sparse_blocks, py::arg("indptr"), py::arg("indices"),
          py::arg("data"), py::arg("inverse") = false);
}
