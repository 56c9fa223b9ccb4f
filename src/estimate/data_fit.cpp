// The split fit from the groups' data (fit_data of host_api.h): no p x p
// matrix is held at any point, and the results are kept as the components'
// dense blocks, read out as compressed sparse columns.
//
// The phases: the variances (the unit of the blocks and the single
// variables), the screening in tiles of the data, the variables grouped by
// component, the covariance blocks formed from the components' columns (a
// dsyrk each, on the calling thread: a BLAS that takes buffer memory may
// wait forever for it on a worker), the blocks fitted as the split fit fits
// them (run_blocks: largest first on the workers; a single component on the
// calling thread with the pool, as the whole fit), then on the calling
// thread each block checked (check_fit) and, with edge_tol >= 0, given
// exact zeros by the edge rule (exact_zeros on the block, whose inverse is
// the block of the inverse).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "estimate/drivers.h"
#include "estimate/host_api.h"
#include "estimate/host_guard.h"
#include "kernel/blas_lapack.h"
#include "kernel/dense_kernels.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/data_screen.h"

namespace vorn {

namespace {

GroupData group_data(const DataProblem &pr) noexcept {
    GroupData d{pr.x, pr.n, pr.divisor, pr.p, pr.L};
    d.scale = pr.scale;
    return d;
}

bool stop_of_context(void *ctx) { return static_cast<const RunContext *>(ctx)->stop_requested(); }

}  // namespace

// Fills a DataFit (its friend); the lists may throw std::bad_alloc.
struct DataFitBuilder {
    const RunContext &ctx;
    const DataProblem &pr;
    double lambda1, lambda2;
    int max_pass;
    DataFit &out;
    // A path's point: its components from the entries screened once for the
    // path, its start the all-ones fit of the point it warm-starts from.
    const ScreenEntries *entries = nullptr;
    const DataFit *start = nullptr;
    // Or its components already found from them (labels 1 .. labels_count).
    const int *labels = nullptr;
    index_t labels_count = 0;
    // The groups' variances when already formed (a path's, once for all its
    // points); formed here otherwise.
    const double *const *given_variances = nullptr;

    double *block(index_t c, DataResult which, index_t k) const noexcept {
        return const_cast<double *>(out.block(c, which, k));
    }
    index_t size(index_t c) const noexcept { return out.start_[c + 1] - out.start_[c]; }

    // The variables by component, their places and the blocks' offsets.
    bool group() noexcept {
        const index_t p = pr.p, count = out.count_;
        if (!out.vars_.allocate(p) || !out.start_.allocate(count + 1) ||
            !out.position_.allocate(p) || !out.offset_.allocate(count + 1))
            return false;
        index_t *start = out.start_.data();
        std::fill(start, start + count + 1, 0);
        for (index_t v = 0; v < p; ++v) ++start[out.comp_[v]];
        for (index_t c = 0; c < count; ++c) start[c + 1] += start[c];
        for (index_t v = 0; v < p; ++v) {
            const index_t c = out.comp_[v] - 1;
            out.vars_[start[c]++] = v;
        }
        for (index_t c = count; c > 0; --c) start[c] = start[c - 1];
        start[0] = 0;
        for (index_t c = 0; c < count; ++c)
            for (index_t i = start[c]; i < start[c + 1]; ++i) out.position_[out.vars_[i]] = i - start[c];
        out.offset_[0] = 0;
        for (index_t c = 0; c < count; ++c) out.offset_[c + 1] = out.offset_[c] + size(c) * size(c);
        return out.values_.allocate(4 * pr.L * out.offset_[count]);
    }

    // Component c's covariance blocks into cov (L b x b): one dsyrk per
    // group; a single variable from its variance (1 when standardised).
    bool covariances(index_t c, const double *const *var, double *cov) const noexcept {
        const index_t b = size(c), bb = b * b;
        const index_t *v = out.vars_.data() + out.start_[c];
        const GroupData data = group_data(pr);
        for (index_t k = 0; k < pr.L; ++k) {
            if (b == 1) cov[k] = pr.scale != nullptr ? 1.0 : var[k][v[0]];
            else if (!covariance_block(data, k, v, b, cov + k * bb)) return false;
        }
        return true;
    }

    // The identity start of component c's fit, in its all-ones blocks.
    void identity_start(index_t c) const noexcept {
        const index_t b = size(c), bb = b * b;
        double *om1 = block(c, DataResult::omega_l1, 0), *si1 = block(c, DataResult::sigma_l1, 0);
        std::fill(om1, om1 + pr.L * bb, 0.0);
        std::fill(si1, si1 + pr.L * bb, 0.0);
        for (index_t k = 0; k < pr.L; ++k)
            for (index_t i = 0; i < b; ++i) om1[k * bb + i * b + i] = si1[k * bb + i * b + i] = 1.0;
    }

    // Component c's start cut from the start fit's all-ones blocks (entries
    // between two of its components zero), sigma re-inverted when the start
    // has entries leaving c (the split fit's rule); whether it is the
    // identity. cov: c's covariance blocks, in the problem's own scale.
    bool cut_start(index_t c, const double *cov) const noexcept {
        const index_t b = size(c), bb = b * b, L = pr.L;
        const index_t *v = out.vars_.data() + out.start_[c];
        const DataFit &st = *start;
        double *om1 = block(c, DataResult::omega_l1, 0), *si1 = block(c, DataResult::sigma_l1, 0);
        bool leaves = false;
        for (index_t i = 0; i < b; ++i) {
            const index_t a = st.comp_[v[i]] - 1, pi = st.position_[v[i]];
            const index_t sb = st.start_[a + 1] - st.start_[a];
            for (index_t j = 0; j < b; ++j) {
                const bool same = st.comp_[v[j]] - 1 == a;
                const index_t pj = same ? st.position_[v[j]] : 0;
                for (index_t k = 0; k < L; ++k) {
                    om1[k * bb + i * b + j] =
                        same ? st.block(a, DataResult::omega_l1, k)[pi * sb + pj] : 0.0;
                    si1[k * bb + i * b + j] =
                        same ? st.block(a, DataResult::sigma_l1, k)[pi * sb + pj] : 0.0;
                }
            }
            // The start's entries of v[i] with variables outside c.
            const index_t *w = st.vars_.data() + st.start_[a];
            for (index_t q = 0; q < sb && !leaves; ++q) {
                if (out.comp_[w[q]] == out.comp_[v[i]]) continue;
                for (index_t k = 0; k < L; ++k)
                    if (st.block(a, DataResult::omega_l1, k)[pi * sb + q] != 0.0) leaves = true;
            }
        }
        if (leaves) reinvert_start(om1, si1, cov, b, L);
        return identity_stack(om1, b, L) && identity_stack(si1, b, L);
    }

    RunStatus fit(index_t c, const RunContext &run, ThreadPool *pool, int unit_exponent,
                  double *cov, FitReport *report) const noexcept {
        bool identity = true;
        if (start == nullptr) identity_start(c);
        else identity = cut_start(c, cov);
        const FitProblem sub{nullptr, pr.graph_weights, pr.pairs, pr.p, pr.L, pr.M, pr.tau, pr.tol};
        return fit_block(run, pool, sub, lambda1, lambda2, max_pass, size(c), unit_exponent,
                            identity, cov, block(c, DataResult::omega, 0),
                            block(c, DataResult::sigma, 0), block(c, DataResult::omega_l1, 0),
                            block(c, DataResult::sigma_l1, 0), report);
    }

    // The check of every block (final pair first, as the host entries check
    // a fit), a failure named by its variable.
    RunStatus check() noexcept {
        const DataResult pairs[2][2] = {{DataResult::omega, DataResult::sigma},
                                        {DataResult::omega_l1, DataResult::sigma_l1}};
        for (const auto &pair : pairs)
            for (index_t c = 0; c < out.count_; ++c) {
                const index_t b = size(c);
                const FitCheck f = check_fit(read_only(stack_matrices(block(c, pair[0], 0), b)),
                                             read_only(stack_matrices(block(c, pair[1], 0), b)),
                                             b, pr.L, nullptr, 1);
                if (f.status == RunStatus::converged) continue;
                out.report.check_graph = f.graph;
                out.report.check_variable =
                    f.variable >= 0 ? out.vars_[out.start_[c] + f.variable] : -1;
                return f.status;
            }
        return RunStatus::converged;
    }

    bool exact_zeros_of_blocks(double edge_tol) noexcept {
        for (index_t c = 0; c < out.count_; ++c) {
            const index_t b = size(c);
            if (b < 2) continue;
            const ZeroOutcome z0 = exact_zeros(stack_matrices(block(c, DataResult::omega, 0), b),
                                               stack_matrices(block(c, DataResult::sigma, 0), b),
                                               pr.L, edge_tol);
            const ZeroOutcome z1 = exact_zeros(stack_matrices(block(c, DataResult::omega_l1, 0), b),
                                               stack_matrices(block(c, DataResult::sigma_l1, 0), b),
                                               pr.L, edge_tol);
            if (!z0.ok || !z1.ok) return false;
        }
        return true;
    }

    RunStatus run(double edge_tol) {
        out = DataFit{};
        out.p_ = pr.p > 0 ? pr.p : 0;
        out.L_ = pr.L > 0 ? pr.L : 0;
        if (out.p_ == 0 || out.L_ == 0) return RunStatus::converged;
        const index_t p = pr.p, L = pr.L;
        if (!blas_buffer_available()) return RunStatus::out_of_memory;
        ThreadPool pool;
        pool.reserve(ctx.threads);
        const GroupData data = group_data(pr);
        // The variances: the unit of the blocks, the single variables (read
        // only when not standardised).
        Buffer<double> variances;
        std::vector<const double *> var(static_cast<std::size_t>(L), nullptr);
        if (pr.scale == nullptr) {
            if (given_variances != nullptr) {
                std::copy(given_variances, given_variances + L, var.begin());
            } else {
                if (!variances.allocate(L * p)) return RunStatus::out_of_memory;
                std::vector<double *> rows(static_cast<std::size_t>(L));
                for (index_t k = 0; k < L; ++k) var[k] = rows[k] = variances.data() + k * p;
                data_variances(data, rows.data(), pool);
            }
        }
        const int unit_exponent =
            pr.scale != nullptr ? 0 : unit_scale_of_diagonals(var.data(), p, L).exponent;
        if (!out.comp_.allocate(p)) return RunStatus::out_of_memory;
        if (labels != nullptr) std::copy(labels, labels + p, out.comp_.data());
        const index_t count =
            labels != nullptr    ? labels_count
            : entries != nullptr
                ? components_of_entries(*entries, pr.graph_weights, p, lambda1, lambda2,
                                        out.comp_.data())
                : screen_components_from_data(data, pr.graph_weights, lambda1, lambda2,
                                              out.comp_.data(), pool, stop_of_context,
                                              const_cast<RunContext *>(&ctx));
        if (count == -2) return RunStatus::interrupted;
        if (count < 0) return RunStatus::out_of_memory;
        out.count_ = count;
        if (!group()) return RunStatus::out_of_memory;
        // The covariance blocks, all formed before the fits begin.
        Buffer<double> covs(L * out.offset_[count]);
        if (!covs.ok()) return RunStatus::out_of_memory;
        auto cov_of = [&](index_t c) { return covs.data() + L * out.offset_[c]; };
        for (index_t c = 0; c < count; ++c) {
            if (ctx.stop_requested()) return RunStatus::interrupted;
            if (!covariances(c, var.data(), cov_of(c))) return RunStatus::out_of_memory;
        }
        // Single variables in closed form; blocks largest first.
        std::vector<index_t> order;
        for (index_t c = 0; c < count; ++c) {
            if (size(c) > 1) {
                order.push_back(c);
                continue;
            }
            for (index_t k = 0; k < L; ++k) {
                const double s = cov_of(c)[k];
                *block(c, DataResult::omega, k) = *block(c, DataResult::omega_l1, k) = 1.0 / s;
                *block(c, DataResult::sigma, k) = *block(c, DataResult::sigma_l1, k) = s;
            }
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](index_t a, index_t b) { return size(a) > size(b); });
        RunStatus status;
        out.report = FitReport{};
        if (count == 1 && size(0) > 1) {
            // One component: the whole fit, its bookkeeping on the pool.
            status = fit(0, ctx, &pool, unit_exponent, cov_of(0), &out.report);
        } else {
            struct Tasks final : BlockTasks {
                const DataFitBuilder &self;
                const std::vector<index_t> &order;
                int unit_exponent;
                double *covs;
                Tasks(const DataFitBuilder &self, const std::vector<index_t> &order,
                      int unit_exponent, double *covs) noexcept
                    : BlockTasks(static_cast<index_t>(order.size()), 0), self(self),
                      order(order), unit_exponent(unit_exponent), covs(covs) {}
                RunStatus fit(index_t q, const RunContext &run,
                              FitReport *report) const noexcept override {
                    const index_t c = order[q];
                    return self.fit(c, run, nullptr, unit_exponent,
                                    covs + self.pr.L * self.out.offset_[c], report);
                }
                void band(index_t) const noexcept override {}
            };
            const Tasks tasks(*this, order, unit_exponent, covs.data());
            std::vector<FitReport> reports(order.size());
            std::vector<RunStatus> statuses(order.size(), RunStatus::converged);
            const bool interrupted = run_blocks(ctx, &pool, tasks, reports, statuses);
            status = fold_reports(count, interrupted, reports, statuses, &out.report);
        }
        out.report.components = static_cast<int>(count);
        if (status != RunStatus::converged && status != RunStatus::limit_reached) return status;
        const RunStatus checked = check();
        if (checked != RunStatus::converged) return checked;
        if (edge_tol >= 0 && !exact_zeros_of_blocks(edge_tol)) return RunStatus::out_of_memory;
        return status;
    }
};

index_t DataFit::nonzeros(DataResult which, index_t k) const noexcept {
    const bool whole = which == DataResult::sigma || which == DataResult::sigma_l1;
    index_t total = 0;
    for (index_t c = 0; c < count_; ++c) {
        const index_t b = start_[c + 1] - start_[c];
        const double *a = block(c, which, k);
        if (whole) {
            total += b * b;
            continue;
        }
        for (index_t i = 0; i < b; ++i)
            for (index_t j = 0; j < b; ++j) total += (i == j || a[i * b + j] != 0.0) ? 1 : 0;
    }
    return total;
}

template <typename I>
void DataFit::csc(DataResult which, index_t k, I *colptr, I *rowind, double *x) const noexcept {
    const bool whole = which == DataResult::sigma || which == DataResult::sigma_l1;
    index_t e = 0;
    colptr[0] = 0;
    for (index_t j = 0; j < p_; ++j) {
        const index_t c = comp_[j] - 1, b = start_[c + 1] - start_[c], q = position_[j];
        const index_t *vars = vars_.data() + start_[c];
        const double *a = block(c, which, k);
        // Column j: entry (vars[i], j) at row i, column q of the row-major block.
        for (index_t i = 0; i < b; ++i) {
            const double v = a[i * b + q];
            if (!whole && i != q && v == 0.0) continue;
            rowind[e] = static_cast<I>(vars[i]);
            x[e] = v;
            ++e;
        }
        colptr[j + 1] = static_cast<I>(e);
    }
}

template void DataFit::csc<int>(DataResult, index_t, int *, int *, double *) const noexcept;
template void DataFit::csc<long long>(DataResult, index_t, long long *, long long *,
                                      double *) const noexcept;
template void DataFit::csc<long>(DataResult, index_t, long *, long *, double *) const noexcept;

RunStatus fit_data(const RunContext &ctx, const DataProblem &problem, double lambda1,
                   double lambda2, int max_pass, double edge_tol, DataFit &out) noexcept {
    try {
        OwnKernels own;
        DataFitBuilder builder{ctx, problem, lambda1, lambda2, max_pass, out};
        return builder.run(edge_tol);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus screen_data_path(const RunContext &ctx, const DataProblem &problem, double lambda1,
                           double lambda2, ScreenEntries &out, double *levels,
                           EntryBound *bound) noexcept {
    try {
        out = ScreenEntries{};
        if (problem.p <= 0 || problem.L <= 0) {
            if (levels != nullptr) levels[0] = levels[1] = 0.0;
            return RunStatus::converged;
        }
        ThreadPool pool;
        pool.reserve(ctx.threads);
        const index_t s = screen_entries_from_data(
            group_data(problem), problem.graph_weights, lambda1, lambda2, problem.pairs,
            problem.M, out, levels, pool, stop_of_context, const_cast<RunContext *>(&ctx),
            kScreenTile, bound);
        if (s == -2) return RunStatus::interrupted;
        return s < 0 ? RunStatus::out_of_memory : RunStatus::converged;
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus fit_data_point(const RunContext &ctx, const DataProblem &problem,
                         const ScreenEntries &entries, double lambda1, double lambda2,
                         int max_pass, double edge_tol, const DataFit *start,
                         DataFit &out, const int *components, index_t count,
                         const double *const *variances) noexcept {
    try {
        if (start == &out) {
            // The start is read while the fit is written: fitted apart.
            DataFit fit;
            const RunStatus s = fit_data_point(ctx, problem, entries, lambda1, lambda2, max_pass,
                                               edge_tol, start, fit, components, count,
                                               variances);
            out = std::move(fit);
            return s;
        }
        OwnKernels own;
        DataFitBuilder builder{ctx, problem, lambda1, lambda2, max_pass, out};
        builder.entries = &entries;
        builder.labels = components;
        builder.labels_count = count;
        builder.given_variances = variances;
        const bool usable = start != nullptr && start->p() == problem.p &&
                            start->L() == problem.L && start->component_count() > 0;
        builder.start = usable ? start : nullptr;
        return builder.run(edge_tol);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

void data_entries(const DataProblem &problem, index_t k, const int *i, const int *j,
                  index_t count, double *out) noexcept {
    const index_t n = problem.n[k];
    const double d = problem.divisor[k];
    const double *f = problem.scale != nullptr ? problem.scale[k] : nullptr;
    for (index_t e = 0; e < count; ++e) {
        if (i[e] == j[e] && f != nullptr) {
            out[e] = 1.0;
            continue;
        }
        const double *x = problem.x[k] + static_cast<index_t>(i[e]) * n;
        const double *y = problem.x[k] + static_cast<index_t>(j[e]) * n;
        double u = 0.0;
        for (index_t l = 0; l < n; ++l) u = u + x[l] * y[l];
        const double s = (u / d + u / d) / 2;
        out[e] = f != nullptr ? s * (f[i[e]] * f[j[e]]) : s;
    }
}

RunStatus data_variances(const DataProblem &problem, int threads, double *const *var) noexcept {
    if (problem.p <= 0 || problem.L <= 0) return RunStatus::converged;
    ThreadPool pool;
    pool.reserve(threads);
    data_variances(group_data(problem), var, pool);
    return RunStatus::converged;
}

}  // namespace vorn
