// One fit with one thread against the same fit with many, on a quiet
// machine and with busy processes on every core. Each case alternates the
// two runs with a second one-thread run and prints the median seconds, the
// ratio many / one and, as the noise of the machine at that moment, the
// ratio of the two one-thread series (one' / one); the bits of the fits are
// compared too, and the load average after each case is printed.
//
//   bench_threads [threads] [busy] [cases]
//       threads: default every core; busy: the number of spinning processes
//       started for the loaded half (default every core, 0 skips it);
//       cases: a comma-separated list of pxL (e.g. 800x2,800x3), default
//       every case of the table below
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "estimate/host_api.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    int p, L;
    double lambda1, lambda2;
};

struct Run {
    double seconds;
    std::vector<double> omega;
};

Run run_fit(const Case &c, const std::vector<double> &S, int threads) {
    const std::size_t pp = static_cast<std::size_t>(c.p) * c.p, total = pp * c.L;
    std::vector<double> omega(total), sigma(total), om1(total, 0.0), si1(total, 0.0);
    for (int k = 0; k < c.L; ++k)
        for (int i = 0; i < c.p; ++i) om1[k * pp + i * c.p + i] = si1[k * pp + i * c.p + i] = 1.0;
    std::vector<GraphPair> pairs;
    for (int a = 0; a < c.L; ++a)
        for (int b = a + 1; b < c.L; ++b) pairs.push_back({a, b});
    std::vector<double> w(c.L, 1.0);
    vorn::RunContext ctx;
    ctx.threads = threads;
    const vorn::FitProblem pr{S.data(), w.data(), pairs.data(), c.p, c.L,
                              static_cast<vorn::index_t>(pairs.size()), 1e10, 1e-5};
    vorn::FitReport report;
    const auto t0 = Clock::now();
    vorn::fit(ctx, pr, c.lambda1, c.lambda2, 20, omega.data(), sigma.data(), om1.data(),
              si1.data(), &report);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), std::move(omega)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const Case kCases[] = {{300, 1, 0.3, 0.0},  {400, 1, 0.3, 0.0},  {800, 1, 0.3, 0.0},
                       {400, 2, 0.3, 0.05}, {400, 3, 0.3, 0.05}, {800, 2, 0.3, 0.05},
                       {800, 3, 0.3, 0.05}};

// The cases named in list (pxL, comma-separated; null: the first six).
std::vector<Case> chosen(const char *list) {
    std::vector<Case> out;
    for (const Case &c : kCases) {
        if (list == nullptr) {
            if (out.size() < 6) out.push_back(c);
            continue;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%dx%d", c.p, c.L);
        for (const char *at = list; (at = std::strstr(at, name)) != nullptr; ++at) {
            const std::size_t n = std::strlen(name);
            if ((at == list || at[-1] == ',') && (at[n] == ',' || at[n] == '\0')) {
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

void table(const char *title, int threads, const std::vector<Case> &cases) {
    std::printf("%s\n%5s %3s %10s %10s %8s %8s %6s %6s\n", title, "p", "L", "1 thr [s]",
                "N thr [s]", "ratio", "1'/1", "bits", "load");
    for (const Case &c : cases) {
        const std::vector<double> S = bench::ar_covariances(c.p, c.L, 17u + c.p);
        const int reps = c.p <= 400 ? 5 : 3;
        std::vector<double> one, many, again;
        bool same = true;
        for (int r = 0; r < reps; ++r) {
            Run a = run_fit(c, S, 1), b = run_fit(c, S, threads), a2 = run_fit(c, S, 1);
            one.push_back(a.seconds);
            many.push_back(b.seconds);
            again.push_back(a2.seconds);
            same = same && std::memcmp(a.omega.data(), b.omega.data(),
                                       a.omega.size() * sizeof(double)) == 0;
        }
        const double m1 = median(one), mn = median(many), m2 = median(again);
        double load[3] = {0, 0, 0};  // the one-minute average after the case
        getloadavg(load, 3);
        std::printf("%5d %3d %10.3f %10.3f %8.2f %8.2f %6s %6.1f\n", c.p, c.L, m1, mn, mn / m1,
                    m2 / m1, same ? "same" : "DIFFER", load[0]);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int threads = argc > 1 ? std::atoi(argv[1]) : cores;
    const int busy = argc > 2 ? std::atoi(argv[2]) : cores;
    const std::vector<Case> cases = chosen(argc > 3 ? argv[3] : nullptr);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load average before: %.2f\n", load[0]);
    char title[128];
    std::snprintf(title, sizeof title, "quiet (no processes started), %d threads against 1",
                  threads);
    table(title, threads, cases);
    if (busy <= 0) return 0;
    std::vector<pid_t> spinners;
    for (int b = 0; b < busy; ++b) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) spinners.push_back(pid);
    }
    std::snprintf(title, sizeof title, "loaded (%d spinning processes), %d threads against 1",
                  busy, threads);
    table(title, threads, cases);
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
    return 0;
}
