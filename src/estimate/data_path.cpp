// A path from data point by point (DataPath of host_api.h): the problem's
// inputs, the entries screened once for the path and the fits that
// warm-start later points, so that a host converts results and nothing
// else.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "estimate/host_api.h"

namespace vorn {

DataProblem DataPath::problem(double tau, double tol) const noexcept {
    return DataProblem{x_.data(),       n_.data(),     divisor_.data(),
                       scale_.empty() ? nullptr : scale_.data(),
                       weights_.data(), pairs_.data(), p_, L_, M_, tau, tol};
}

namespace {

// The number of variables in the largest component of the entries passing
// at (lambda1, lambda2), their labels in labels and their number in count;
// -1 when out of memory.
index_t largest_of(const ScreenEntries &entries, const double *weights, index_t p,
                   double lambda1, double lambda2, std::vector<int> &labels, index_t &count) {
    labels.resize(static_cast<std::size_t>(p));
    count = components_of_entries(entries, weights, p, lambda1, lambda2, labels.data());
    if (count < 0) return -1;
    std::vector<index_t> size(static_cast<std::size_t>(count) + 1, 0);
    for (const int c : labels) ++size[static_cast<std::size_t>(c)];
    return count > 0 ? *std::max_element(size.begin(), size.end()) : 0;
}

// A bounded screening's cut (EntryBound): lowest_ratio's bisection run on
// the pairs found so far. Where they already join more than cap variables
// the whole list does too, so the last level at which the bisection fails
// is one below which no entry is needed; the screening's level when the
// bisection cannot tell (it holds there, or out of memory).
struct CutInputs {
    const GridEnd &end;
    double lambda1, lambda2;  // the screening's
    const double *weights;
    index_t p;
    const EntryBound &bound;
};

double cut_level(void *user, const ScreenEntries &list) {
    const CutInputs &in = *static_cast<const CutInputs *>(user);
    const double top = in.end.top, start = in.end.ratio;
    try {
        std::vector<int> labels;
        index_t count = 0;
        // 1 where the pairs so far join more than cap variables at top * r
        // (always at or below a floor already cut to), 0 where not, -1 out
        // of memory.
        const auto fails = [&](double r) -> int {
            if (in.bound.floor > in.lambda1 && top * r <= in.bound.floor) return 1;
            const index_t largest =
                largest_of(list, in.weights, in.p, top * r, in.lambda2, labels, count);
            return largest < 0 ? -1 : largest > in.end.cap ? 1 : 0;
        };
        if (fails(start) != 1) return top * start;
        double lo = start, hi = 1.0;
        while (hi > lo * (1.0 + 0x1p-10)) {
            const double mid = std::sqrt(lo * hi);
            const int f = fails(mid);
            if (f < 0) break;
            (f != 0 ? lo : hi) = mid;
        }
        return top * lo;
    } catch (...) {
        return top * start;
    }
}

}  // namespace

RunStatus DataPath::screen(const RunContext &ctx, const DataProblem &pr, double lambda1,
                           double lambda2, double *levels, const GridEnd *end) noexcept {
    try {
        *this = DataPath{};
        p_ = pr.p > 0 ? pr.p : 0;
        L_ = pr.L > 0 ? pr.L : 0;
        M_ = pr.M > 0 ? pr.M : 0;
        x_.assign(pr.x, pr.x + L_);
        n_.assign(pr.n, pr.n + L_);
        divisor_.assign(pr.divisor, pr.divisor + L_);
        if (pr.scale != nullptr) scale_.assign(pr.scale, pr.scale + L_);
        weights_.assign(pr.graph_weights, pr.graph_weights + L_);
        pairs_.assign(pr.pairs, pr.pairs + M_);
        levels_.resize(1);
        if (pr.scale == nullptr) {
            variances_.resize(static_cast<std::size_t>(L_ * p_));
            variance_rows_.resize(static_cast<std::size_t>(L_));
            for (index_t k = 0; k < L_; ++k) variance_rows_[k] = variances_.data() + k * p_;
        }
    } catch (...) {
        return RunStatus::out_of_memory;
    }
    // The variances, formed once here for every point's fit.
    if (!variance_rows_.empty())
        data_variances(problem(0.0, 0.0), ctx.threads, variance_rows_.data());
    floor_ = held1_ = lambda1;
    held2_ = lambda2;
    if (end == nullptr) {
        const RunStatus s =
            screen_data_path(ctx, problem(0.0, 0.0), lambda1, lambda2, entries_, levels);
        screened_ = s == RunStatus::converged;
        return s;
    }
    EntryBound bound;
    const CutInputs inputs{*end, lambda1, lambda2, weights_.data(), p_, bound};
    bound.size = end->budget;
    bound.cut = cut_level;
    bound.user = const_cast<CutInputs *>(&inputs);
    const RunStatus s =
        screen_data_path(ctx, problem(0.0, 0.0), lambda1, lambda2, entries_, levels, &bound);
    screened_ = s == RunStatus::converged;
    if (!screened_) return s;
    // The largest component at the screening's own levels, from every pair
    // (the hosts' message reads it where the list no longer has them).
    given1_ = lambda1;
    given2_ = lambda2;
    given_largest_ = bound.largest;
    cut_ = bound.floor > lambda1;
    floor_ = bound.floor;
    held1_ = std::max(held1_, floor_);
    floor_lambda2_ = lambda2;
    floor_cap_ = end->cap;
    return s;
}

RunStatus DataPath::find_components(double lambda1, double lambda2, Components &out) noexcept {
    out.count = -1;
    if (!screened_) return RunStatus::out_of_memory;
    // Below these levels the list may lack pairs that pass: components
    // found there would be too small, and the fit not the split fit.
    if (!(lambda1 >= held1_ && lambda2 >= held2_)) return RunStatus::below_screening;
    try {
        index_t count = 0;
        out.largest = largest_of(entries_, weights_.data(), p_, lambda1, lambda2, out.labels, count);
        if (out.largest < 0) return RunStatus::out_of_memory;
        out.lambda1 = lambda1;
        out.lambda2 = lambda2;
        out.count = count;
        return RunStatus::converged;
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

index_t DataPath::largest_component(double lambda1, double lambda2) noexcept {
    if (!screened_) return -1;
    if (given_largest_ >= 0 && given1_ == lambda1 && given2_ == lambda2) return given_largest_;
    if (end_.at(lambda1, lambda2)) return end_.largest;
    return find_components(lambda1, lambda2, probe_) == RunStatus::converged ? probe_.largest
                                                                               : -1;
}

double DataPath::lowest_ratio(double top, double lambda2, index_t cap, double ratio) noexcept {
    // 1 where the largest component at top * r stays within cap (its
    // components then kept as end_), 0 where it does not, -1 out of memory.
    // At or below a cut floor the largest component exceeds the cut's cap.
    const auto below = [&](double r) { return cut_ && top * r <= floor_; };
    const auto within = [&](double r) -> int {
        if (below(r)) return lambda2 == floor_lambda2_ && cap <= floor_cap_ ? 0 : -1;
        if (find_components(top * r, lambda2, probe_) != RunStatus::converged) return -1;
        if (probe_.largest > cap) return 0;
        std::swap(probe_, end_);
        return 1;
    };
    end_.count = -1;
    const int at_end = within(ratio);
    if (at_end < 0) return -1.0;
    if (!below(ratio)) {
        given1_ = top * ratio;
        given2_ = lambda2;
        given_largest_ = (at_end != 0 ? end_ : probe_).largest;
    }
    if (at_end != 0) return ratio;
    // At r = 1 (top = twice the largest |s_ij|) no entry passes; lo always
    // fails and hi holds.
    double lo = ratio, hi = 1.0;
    while (hi > lo * (1.0 + 0x1p-10)) {
        const double mid = std::sqrt(lo * hi);
        const int w = within(mid);
        if (w < 0) return -1.0;
        (w != 0 ? hi : lo) = mid;
    }
    return hi;
}

void DataPath::keep_entries(double lambda1, double lambda2) noexcept {
    if (!screened_) return;
    keep_passing_entries(entries_, weights_.data(), lambda1, lambda2);
    held1_ = std::max(held1_, lambda1);
    held2_ = std::max(held2_, lambda2);
}

RunStatus DataPath::fit_point(const RunContext &ctx, double lambda1, double lambda2,
                              const double *taus, index_t T, double tol, int max_pass,
                              double edge_tol, DataStart start, bool row_first,
                              RunStatus *statuses) noexcept {
    for (index_t t = 0; t < T; ++t) statuses[t] = RunStatus::out_of_memory;
    if (!screened_) return RunStatus::out_of_memory;
    // The point before's all-ones fit (level 0's) kept as the previous
    // point's or as its row's first.
    if (pending_) {
        (pending_row_ ? row_ : last_) = std::move(levels_[0]);
        last_is_row_ = pending_row_;
        pending_ = false;
    }
    const DataFit *from = start == DataStart::previous ? (last_is_row_ ? &row_ : &last_)
                          : start == DataStart::row   ? &row_
                                                      : nullptr;
    try {
        if (static_cast<index_t>(levels_.size()) < T) levels_.resize(static_cast<std::size_t>(T));
    } catch (...) {
        return RunStatus::out_of_memory;
    }
    // The point's components, found once for all its levels (at the end
    // lowest_ratio placed, found there).
    const Components *known = &end_;
    if (!end_.at(lambda1, lambda2)) {
        const RunStatus found = find_components(lambda1, lambda2, probe_);
        if (found != RunStatus::converged) {
            for (index_t t = 0; t < T; ++t) statuses[t] = found;
            return found;
        }
        known = &probe_;
    }
    RunStatus status = RunStatus::converged;
    for (index_t t = 0; t < T; ++t) {
        const RunStatus s =
            fit_data_point(ctx, problem(taus[t], tol), entries_, lambda1, lambda2, max_pass,
                           edge_tol, from, levels_[t], known->labels.data(), known->count,
                           variances());
        statuses[t] = s;
        status = worse(status, s);
        if (s != RunStatus::converged && s != RunStatus::limit_reached) return s;
    }
    pending_ = true;
    pending_row_ = row_first;
    return status;
}

}  // namespace vorn
