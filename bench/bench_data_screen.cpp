// The split fit's screening from the groups' data in tiles against the
// dense route (each group's p x p covariance formed whole by one dsyrk,
// then screened), one route per process so that `/usr/bin/time -v` gives
// each one's peak memory.
//
//   bench_data_screen ROUTE P [THREADS=4] [L=3] [N=200] [LAMBDA1=0.8]
//     ROUTE: tiled | dense
//
// Data: L groups of N observations; the variables in chains of ten (each
// plus 0.9 times the one before), centred and scaled to unit variance. The time of generating them is
// printed apart from the screening's. Prints the components' count and the
// largest, the seconds, and the peak resident memory so far (getrusage).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/thread_pool.h"
#include "screen/data_screen.h"

namespace {

using vorn::index_t;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double peak_megabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s tiled|dense P [THREADS] [L] [N] [LAMBDA1]\n", argv[0]);
        return 2;
    }
    const std::string route = argv[1];
    const index_t p = std::atol(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
    const index_t L = argc > 4 ? std::atol(argv[4]) : 3;
    const int n = argc > 5 ? std::atoi(argv[5]) : 200;
    const double lambda1 = argc > 6 ? std::atof(argv[6]) : 0.8, lambda2 = 0.05;

    const Clock::time_point t0 = Clock::now();
    std::vector<std::vector<double>> x(static_cast<std::size_t>(L));
    std::vector<const double *> ptr;
    std::vector<int> rows(static_cast<std::size_t>(L), n);
    std::vector<double> divisor(static_cast<std::size_t>(L), static_cast<double>(n));
    std::vector<double> weights(static_cast<std::size_t>(L), 1.0);
    for (index_t k = 0; k < L; ++k) {
        std::mt19937_64 rng(17 + k);
        std::normal_distribution<double> z;
        std::vector<double> &g = x[k];
        g.resize(static_cast<std::size_t>(n) * p);
        for (double &v : g) v = z(rng);
        for (index_t j = 0; j < p; ++j) {
            double *c = g.data() + j * n;
            if (j % 10 != 0)
                for (int r = 0; r < n; ++r) c[r] += 0.9 * c[r - n];
        }
        for (index_t j = 0; j < p; ++j) {
            double *c = g.data() + j * n, m = 0, ss = 0;
            for (int r = 0; r < n; ++r) m += c[r] / n;
            for (int r = 0; r < n; ++r) c[r] -= m;
            for (int r = 0; r < n; ++r) ss += c[r] * c[r] / n;
            for (int r = 0; r < n; ++r) c[r] /= std::sqrt(ss);
        }
        ptr.push_back(g.data());
    }
    std::printf("data: p = %ld, L = %ld, n = %d: %.2f s, peak %.0f MB\n", static_cast<long>(p),
                static_cast<long>(L), n, seconds_since(t0), peak_megabytes());

    std::vector<int> comp(static_cast<std::size_t>(p));
    const Clock::time_point t1 = Clock::now();
    index_t count;
    if (route == "tiled") {
        vorn::ThreadPool pool(threads);
        const vorn::GroupData data{ptr.data(), rows.data(), divisor.data(), p, L};
        count = vorn::screen_components_from_data(data, weights.data(), lambda1, lambda2,
                                                  comp.data(), pool, nullptr, nullptr);
    } else {
        std::vector<double> stack(static_cast<std::size_t>(L * p * p));
        vorn::ThreadPool pool(threads);
        auto group = [&](index_t k) {
            double *s = stack.data() + k * p * p;
            const int ip = static_cast<int>(p);
            const double one = 1.0, zero = 0.0, d = divisor[k];
            dsyrk_("U", "T", &ip, &n, &one, ptr[k], &n, &zero, s, &ip, 1, 1);
            for (index_t j = 0; j < p; ++j)
                for (index_t i = 0; i <= j; ++i) {
                    const double u = s[i + j * p];
                    s[i + j * p] = s[j + i * p] = (u / d + u / d) / 2;
                }
        };
        pool.for_each(L, group);
        const vorn::FitProblem problem{stack.data(), weights.data(), nullptr, p, L, 0, 0.0, 1e-5};
        count = vorn::screen_components(problem, lambda1, lambda2, comp.data(), &pool);
    }
    const double t = seconds_since(t1);
    std::vector<index_t> size(static_cast<std::size_t>(count + 1), 0);
    for (index_t v = 0; v < p; ++v) ++size[comp[v]];
    const index_t largest = count > 0 ? *std::max_element(size.begin() + 1, size.end()) : 0;
    unsigned long hash = 1469598103934665603ul;
    for (int c : comp) hash = (hash ^ static_cast<unsigned>(c)) * 1099511628211ul;
    std::printf("%s: %ld components, largest %ld, %.2f s on %d threads, peak %.0f MB, "
                "components hash %016lx\n",
                route.c_str(), static_cast<long>(count), static_cast<long>(largest), t, threads,
                peak_megabytes(), hash);
    return 0;
}
