// One fit with one thread against the same fit with more, on the machine as
// it is and with busy processes on every core. Each repetition of a case runs
// one thread, then each thread count asked for, then one thread again; a row
// per thread count prints the median seconds, the median of the repetitions'
// ratios (N threads / the first one-thread run) with their smallest and
// largest, and, as the noise of the machine at that moment, the median ratio
// of the two one-thread runs (one' / one) with its spread. The bits of every
// fit are compared with the one-thread fit's, and the runnable threads of the
// whole system (sampled before every fit: min-max) and the load average after
// the case are printed.
//
//   bench_threads [threads] [busy] [cases] [reps]
//       threads: a comma-separated list of thread counts (e.g. 4,15),
//       default every core; busy: the number of spinning processes started
//       for the loaded half (default every core, 0 skips it); cases: a
//       comma-separated list of pxL (e.g. 800x2,800x3), default the first
//       six of the table below, "all" every one; reps: repetitions of each
//       case (default 5 for p <= 400, 3 above)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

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
    double seconds, cpu;  // elapsed; CPU of every thread of this process
    std::vector<double> omega;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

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
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    vorn::fit(ctx, pr, c.lambda1, c.lambda2, 20, omega.data(), sigma.data(), om1.data(),
              si1.data(), &report);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {seconds, cpu_seconds() - c0, std::move(omega)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Threads of the whole system running or ready to run (the fourth field of
// /proc/loadavg, "3/467"); -1 where it cannot be read.
int runnable_now() {
    std::FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return -1;
    double a, b, c;
    int running = -1, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
    std::fclose(f);
    return running;
}

const Case kCases[] = {{300, 1, 0.3, 0.0},  {400, 1, 0.3, 0.0},  {800, 1, 0.3, 0.0},
                       {400, 2, 0.3, 0.05}, {400, 3, 0.3, 0.05}, {800, 2, 0.3, 0.05},
                       {800, 3, 0.3, 0.05}};

// Whether name is one of the comma-separated entries of list.
bool listed(const char *list, const char *name) {
    const std::size_t n = std::strlen(name);
    for (const char *at = list; (at = std::strstr(at, name)) != nullptr; ++at)
        if ((at == list || at[-1] == ',') && (at[n] == ',' || at[n] == '\0')) return true;
    return false;
}

// The cases named in list (pxL, comma-separated; null: the first six; "all":
// every one).
std::vector<Case> chosen(const char *list) {
    std::vector<Case> out;
    for (const Case &c : kCases) {
        char name[32];
        std::snprintf(name, sizeof name, "%dx%d", c.p, c.L);
        if (list == nullptr ? out.size() < 6 : std::strcmp(list, "all") == 0 || listed(list, name))
            out.push_back(c);
    }
    return out;
}

std::vector<int> thread_counts(const char *list, int cores) {
    std::vector<int> out;
    for (const char *at = list; at != nullptr && *at != '\0';) {
        const int n = std::atoi(at);
        if (n > 0) out.push_back(n);
        at = std::strchr(at, ',');
        if (at != nullptr) ++at;
    }
    if (out.empty()) out.push_back(cores);
    return out;
}

struct Ratios {
    double median, low, high;
};

Ratios ratios(const std::vector<double> &num, const std::vector<double> &den) {
    std::vector<double> r;
    for (std::size_t i = 0; i < num.size(); ++i) r.push_back(num[i] / den[i]);
    return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

void table(const char *title, const std::vector<int> &threads, const std::vector<Case> &cases,
           int reps_asked) {
    std::printf("%s\n%5s %3s %4s %10s %10s %6s %11s %6s %11s %7s %6s %7s %6s\n", title, "p",
                "L", "N", "1 thr [s]", "N thr [s]", "N/1", "(min-max)", "1'/1", "(min-max)",
                "cpu N/1", "bits", "runnbl", "load");
    for (const Case &c : cases) {
        const std::vector<double> S = bench::ar_covariances(c.p, c.L, 17u + c.p);
        const int reps = reps_asked > 0 ? reps_asked : c.p <= 400 ? 5 : 3;
        std::vector<double> one, again, one_cpu;
        std::vector<std::vector<double>> many(threads.size()), many_cpu(threads.size());
        std::vector<bool> same(threads.size(), true);
        int low = -1, high = -1;
        auto sample = [&] {
            const int r = runnable_now();
            if (r < 0) return;
            low = low < 0 || r < low ? r : low;
            high = r > high ? r : high;
        };
        for (int r = 0; r < reps; ++r) {
            sample();
            Run a = run_fit(c, S, 1);
            one.push_back(a.seconds);
            one_cpu.push_back(a.cpu);
            for (std::size_t t = 0; t < threads.size(); ++t) {
                sample();
                Run b = run_fit(c, S, threads[t]);
                many[t].push_back(b.seconds);
                many_cpu[t].push_back(b.cpu);
                same[t] = same[t] && std::memcmp(a.omega.data(), b.omega.data(),
                                                 a.omega.size() * sizeof(double)) == 0;
            }
            sample();
            again.push_back(run_fit(c, S, 1).seconds);
        }
        double load[3] = {0, 0, 0};  // the one-minute average after the case
        getloadavg(load, 3);
        const Ratios noise = ratios(again, one);
        for (std::size_t t = 0; t < threads.size(); ++t) {
            const Ratios q = ratios(many[t], one);
            std::printf("%5d %3d %4d %10.3f %10.3f %6.2f (%4.2f-%4.2f) %6.2f (%4.2f-%4.2f) %7.2f "
                        "%6s %3d-%-3d %6.1f\n",
                        c.p, c.L, threads[t], median(one), median(many[t]), q.median, q.low,
                        q.high, noise.median, noise.low, noise.high,
                        ratios(many_cpu[t], one_cpu).median, same[t] ? "same" : "DIFFER", low,
                        high, load[0]);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const std::vector<int> threads = thread_counts(argc > 1 ? argv[1] : nullptr, cores);
    const int busy = argc > 2 ? std::atoi(argv[2]) : cores;
    const std::vector<Case> cases = chosen(argc > 3 ? argv[3] : nullptr);
    const int reps = argc > 4 ? std::atoi(argv[4]) : 0;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0)
        std::printf("load average before: %.2f, runnable threads: %d, cores: %d\n", load[0],
                    runnable_now(), cores);
    table("as found (no processes started)", threads, cases, reps);
    if (busy <= 0) return 0;
    std::vector<pid_t> spinners;
    for (int b = 0; b < busy; ++b) {
        const pid_t pid = fork();
        if (pid == 0) {
#if defined(__linux__)
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // no spinner outlives an interrupted run
#endif
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) spinners.push_back(pid);
    }
    char title[96];
    std::snprintf(title, sizeof title, "loaded (%d spinning processes started)", busy);
    table(title, threads, cases, reps);
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
    return 0;
}
