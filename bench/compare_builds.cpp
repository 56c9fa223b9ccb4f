// Two builds of the library side by side, for changes that must not move a
// bit or lose time. Loads a built Vorn.so with dlopen, so an old and a new
// build can be compared without rebuilding either:
//
//   compare_builds digest LIB.so        hash of every output of whole fits,
//                                       whole paths, the sweep, the indicator
//                                       update, the inverse bookkeeping, the
//                                       column subproblem routines and both
//                                       screening rules on seeded problems,
//                                       one line per case; diff two runs.
//   compare_builds fit LIB.so [REPS]    REPS fits (p = 200, L = 3), the data
//                                       and levels of bench_fit.
//   compare_builds subproblem LIB.so [REPS]
//                                       REPS solve_grouping calls at n = 400,
//                                       the problem of bench_subproblem.
//
// The timing modes print nothing but a checksum; time the whole process from
// outside, old and new builds alternately. Run with OPENBLAS_NUM_THREADS=1;
// the BLAS is whichever LD_LIBRARY_PATH selects.
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vorn.h"

namespace {

// The exported routines, looked up by name in the loaded build.
struct Library {
    // decltype only reads the declaration in vorn.h and never uses the function, so this program
    // needs no link to the library. The types are those of the header it was compiled with: a
    // loaded build whose routines take other arguments would still bind and then be called
    // wrongly.
    decltype(&::matrix_grouping) fit;
    decltype(&::matrix_grouping_path) path;
    decltype(&::matrix_grouping_sub) sweep;
    decltype(&::update_lambda) indicators;
    decltype(&::update_A) without_column;
    decltype(&::update_cov) refresh;
    decltype(&::solve_lasso) lasso;
    decltype(&::solve_grouping) grouping;
    decltype(&::group_fun) objective;
    decltype(&::screen_complete) screen_mean;
    decltype(&::screen_complete_new) screen_subset;
};

// F is deduced from the field, which gives the cast its target type. dlsym knows names only and
// checks no signature. A missing name ends the process with status 2, so no null pointer is left
// in the Library.
template <typename F>
void bind(void *handle, const char *name, F &f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr) {
        std::fprintf(stderr, "missing symbol %s\n", name);
        std::exit(2);
    }
}

Library load(const char *path) {
    // RTLD_NOW resolves the library's undefined functions here, so a build that lacks one fails at
    // once and not in the middle of a digest. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later. The handle is not closed, because the pointers in lib are valid only while the
    // library stays loaded.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    Library lib{};
    // The strings are looked up exactly as written, so a routine has to be exported under its
    // plain, unmangled name.
    bind(h, "matrix_grouping", lib.fit);
    bind(h, "matrix_grouping_path", lib.path);
    bind(h, "matrix_grouping_sub", lib.sweep);
    bind(h, "update_lambda", lib.indicators);
    bind(h, "update_A", lib.without_column);
    bind(h, "update_cov", lib.refresh);
    bind(h, "solve_lasso", lib.lasso);
    bind(h, "solve_grouping", lib.grouping);
    bind(h, "group_fun", lib.objective);
    bind(h, "screen_complete", lib.screen_mean);
    bind(h, "screen_complete_new", lib.screen_subset);
    return lib;
}

// 64-bit FNV-1a over the bytes of every array handed to it.
struct Digest {
    std::uint64_t h = 1469598103934665603ULL;
    // The hash works on bytes, not values: 0.0 and -0.0 give different digests, and so do two NaNs
    // with different bits. Lengths are not mixed in, and each call goes on from the present state,
    // so the order of the calls is part of the result. Returning the object lets calls be chained.
    template <typename T>
    Digest &add(const std::vector<T> &v) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(v.data());
        for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) {
            h ^= bytes[i];
            h *= 1099511628211ULL;
        }
        return *this;
    }
    Digest &add(double x) { return add(std::vector<double>{x}); }
};

// The line holds a name built from the case's parameters and 16 hex digits with leading zeros, so
// the lines of two runs match up in a diff.
void report(const std::string &name, const Digest &d) {
    std::printf("%-40s %016llx\n", name.c_str(), static_cast<unsigned long long>(d.h));
}

// Each pair is listed once with the smaller index first: L = 3 gives (0,1), (0,2), (1,2), and L =
// 1 gives an empty list.
std::vector<GraphPair> all_pairs(int L) {
    std::vector<GraphPair> pairs;
    for (int a = 0; a < L; ++a)
        for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
    return pairs;
}

std::vector<double> identity_stack(int p, int L) {
    std::vector<double> m(static_cast<std::size_t>(L) * p * p, 0.0);
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i) m[static_cast<std::size_t>(k) * p * p + i * p + i] = 1.0;
    return m;
}

// One joint problem: data, weights and pairs.
struct Joint {
    int p, L, M;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;
};

// Weights rise with the graph (1, 1.25, 1.5, ...), so a mix-up of graphs changes the digest. For L
// = 4 the chain has the 3 pairs (0,1), (1,2), (2,3), where the complete list has 6. M starts as 0
// and is set once the pairs are known.
Joint joint(int p, int L, unsigned seed, bool chain_pairs) {
    Joint j{p, L, 0, bench::ar_covariances(p, L, seed), {}, {}};
    for (int k = 0; k < L; ++k) j.weights.push_back(1.0 + 0.25 * k);
    if (chain_pairs) {
        for (int k = 0; k + 1 < L; ++k) j.pairs.push_back({k, k + 1});
    } else {
        j.pairs = all_pairs(L);
    }
    j.M = static_cast<int>(j.pairs.size());
    return j;
}

struct FitCase {
    int p, L;
    bool chain;
    double lambda1, lambda2, tau, tol;
    bool nan_entry;  // one NaN in S_0 off the diagonal
};

// Every fit output, and the fit itself, from identity starts.
void digest_fit(const Library &lib, const FitCase &c, unsigned seed) {
    Joint j = joint(c.p, c.L, seed, c.chain);
    // Entries (0,1) and (1,0) of the first matrix are both set, which keeps it symmetric in the
    // place of the NaN.
    if (c.nan_entry && c.p > 2) j.S[1] = j.S[c.p] = NAN;
    const std::size_t total = static_cast<std::size_t>(c.L) * c.p * c.p;
    std::vector<double> om(total), si(total), om1 = identity_stack(c.p, c.L),
                                              si1 = identity_stack(c.p, c.L);
    lib.fit(om.data(), om1.data(), si.data(), si1.data(), j.S.data(), &c.lambda1, &c.lambda2,
            &c.tau, j.pairs.data(), j.weights.data(), &j.p, &j.L, &j.M, &c.tol);
    char name[128];
    std::snprintf(name, sizeof name, "fit p%d L%d %s %g/%g/%g tol%g%s", c.p, c.L,
                  c.chain ? "chain" : "all", c.lambda1, c.lambda2, c.tau, c.tol,
                  c.nan_entry ? " nan" : "");
    // The starts om1 and si1 are hashed after the call too, so a change in what it leaves there
    // also shows.
    report(name, Digest().add(om).add(om1).add(si).add(si1));

    // One sweep from the fit with every indicator on, and the indicator
    // update of the truncated fit.
    std::vector<int> lasso_ind(total, 1), fuse_ind(static_cast<std::size_t>(j.M) * c.p * c.p, 1);
    std::vector<double> om2 = om1, si2 = si1;
    lib.sweep(om2.data(), si2.data(), j.S.data(), &c.lambda1, &c.lambda2, &c.tau,
              j.pairs.data(), j.weights.data(), c.p, c.L, j.M, lasso_ind.data(),
              fuse_ind.data(), &c.tol);
    // The indicators come from om, while the sweep above started from copies of om1 and si1. Their
    // digest also depends on the sweep's arrays being passed on as they are. The flag goes in
    // through a vector of int because the scalar add takes a double.
    int unchanged = 0;
    lib.indicators(om.data(), &c.tau, j.pairs.data(), c.p, c.L, j.M, lasso_ind.data(),
                   fuse_ind.data(), &unchanged);
    std::vector<int> flag{unchanged};
    report(std::string(name) + " sweep+ind",
           Digest().add(om2).add(si2).add(lasso_ind).add(fuse_ind).add(flag));

    // Inverse bookkeeping of every column on the fitted pair.
    if (c.p >= 2) {
        // Without one row and column each graph keeps (p - 1) x (p - 1) entries, hence the guard:
        // p = 1 would leave nothing.
        std::vector<double> s = si, amat(static_cast<std::size_t>(c.L) * (c.p - 1) * (c.p - 1));
        Digest d;
        // The two calls must stay in this order, as refresh takes the amat that without_column has
        // just filled. s is carried from column to column, so a changed bit in an early column can
        // reach the later ones; hashing both arrays at each step catches it even if it fades
        // later.
        for (int i = 0; i < c.p; ++i) {
            lib.without_column(s.data(), amat.data(), i, c.p, c.L);
            d.add(amat);
            lib.refresh(s.data(), om.data(), amat.data(), i, c.p, c.L);
            d.add(s);
        }
        report(std::string(name) + " inverse", d);
    }
}

struct PathCase {
    int p, L;
    std::vector<double> lambda1, lambda2;
    double tau, tol;
    int max_pass;
};

// The arrays hold one block of L * p * p values per pair of levels. With p = 8, L = 2 and a 3 x 2
// grid a block is 128 values and the total 768. Only the first block of the starts gets
// identities; the rest stays zero.
void digest_path(const Library &lib, const PathCase &c, unsigned seed) {
    const Joint j = joint(c.p, c.L, seed, false);
    const int n1 = static_cast<int>(c.lambda1.size()), n2 = static_cast<int>(c.lambda2.size());
    const std::size_t block = static_cast<std::size_t>(c.L) * c.p * c.p;
    const std::size_t total = block * n1 * n2;
    std::vector<double> om(total), si(total), om1(total, 0.0), si1(total, 0.0);
    const std::vector<double> id = identity_stack(c.p, c.L);
    std::copy(id.begin(), id.end(), om1.begin());
    std::copy(id.begin(), id.end(), si1.begin());
    lib.path(j.S.data(), om.data(), si.data(), om1.data(), si1.data(), c.lambda1.data(),
             c.lambda2.data(), &c.tau, &n1, &n2, j.pairs.data(), j.weights.data(), &j.p, &j.L,
             &j.M, &c.max_pass, &c.tol);
    char name[128];
    std::snprintf(name, sizeof name, "path p%d L%d %dx%d tau%g pass%d", c.p, c.L, n1, n2,
                  c.tau, c.max_pass);
    report(name, Digest().add(om).add(si).add(om1).add(si1));
}

// Column col of a joint problem as a column subproblem: A_k = S_k without
// row and column col, lin_k the rest of column col.
struct Column {
    // With n = p - 1, quad has one value per graph, lin and lasso_w have L * n, amat has L * n * n
    // and fuse_w has M * n.
    int n, L, M;
    std::vector<GraphPair> pairs;
    std::vector<double> quad, lin, amat, lasso_w, fuse_w;
};

// The middle column is taken out: p = 6 gives col = 3, and rows 0, 1, 2, 4, 5 remain. Values are
// appended graph by graph and row by row, so each A_k is a contiguous row-major block without
// gaps.
Column column(int p, int L, unsigned seed, double lambda1, double lambda2) {
    const Joint j = joint(p, L, seed, false);
    Column c{p - 1, L, j.M, j.pairs, {}, {}, {}, {}, {}};
    const int col = p / 2;
    for (int k = 0; k < L; ++k) {
        const double *S = j.S.data() + static_cast<std::size_t>(k) * p * p;
        for (int i = 0; i < p; ++i) {
            if (i == col) continue;
            for (int l = 0; l < p; ++l)
                if (l != col) c.amat.push_back(S[i * p + l]);
            c.lin.push_back(-2.0 * S[i * p + col]);
        }
        c.quad.push_back(2.0 * (1.0 + 0.1 * k));
    }
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    // Each weight is its level times a factor between 0.5 and 1.5, so the weights differ by entry.
    // Both loops draw from one generator; swapping them would change the problem and every digest
    // based on it. With L = 1 there are no pairs and fuse_w stays empty.
    for (int e = 0; e < L * c.n; ++e) c.lasso_w.push_back(lambda1 * u(rng));
    for (int e = 0; e < c.M * c.n; ++e) c.fuse_w.push_back(lambda2 * u(rng));
    return c;
}

void digest_column(const Library &lib, int p, int L, double lambda1, double lambda2,
                   unsigned seed) {
    const Column c = column(p, L, seed, lambda1, lambda2);
    // The routines are given the size of the full matrix, one more than the length of the column:
    // p = 40 means n = 39 and nvar = 40.
    const int nvar = c.n + 1;
    const std::size_t nb = static_cast<std::size_t>(L) * c.n, nz = static_cast<std::size_t>(c.M) * c.n;
    std::mt19937_64 rng(seed + 7);
    std::normal_distribution<double> z(0.0, 0.05);
    std::vector<double> start(nb), mult(nz), split(nz);
    // The first draw decides whether the entry is nonzero and a second one gives its value. The
    // threshold is 0.8 standard deviations, so about one entry in five is nonzero. The solvers
    // thus start from a mix of zeros and nonzeros.
    for (double &x : start) x = z(rng) > 0.04 ? z(rng) : 0.0;
    for (double &x : mult) x = z(rng);
    for (double &x : split) x = z(rng) > 0.05 ? z(rng) : 0.0;

    char name[128];
    std::snprintf(name, sizeof name, "column p%d L%d %g/%g", p, L, lambda1, lambda2);
    std::vector<double> beta = start, sp = split;
    const double rho = 3.0, tol = 1e-6;
    lib.lasso(beta.data(), mult.data(), sp.data(), c.quad.data(), c.lin.data(), c.amat.data(),
              c.lasso_w.data(), c.fuse_w.data(), c.pairs.data(), &rho, nvar, L, c.M, &tol);
    report(std::string(name) + " solve_lasso", Digest().add(beta).add(sp));
    // solve_lasso worked on beta, so it is reset here; solve_grouping then starts from the same
    // point, whatever the first solver did.
    beta = start;
    lib.grouping(beta.data(), c.quad.data(), c.lin.data(), c.amat.data(), c.pairs.data(),
                 c.lasso_w.data(), c.fuse_w.data(), nvar, L, c.M);
    // The objective is taken at the start and at the solution. f0 does not depend on the solver,
    // while f1 moves with beta as well.
    const double f0 = lib.objective(start.data(), c.quad.data(), c.lin.data(), c.amat.data(),
                                    c.pairs.data(), c.lasso_w.data(), c.fuse_w.data(), nvar,
                                    L, c.M);
    const double f1 = lib.objective(beta.data(), c.quad.data(), c.lin.data(), c.amat.data(),
                                    c.pairs.data(), c.lasso_w.data(), c.fuse_w.data(), nvar,
                                    L, c.M);
    report(std::string(name) + " solve_grouping", Digest().add(beta).add(f0).add(f1));
}

// Each rule marks its own zeroed array, so neither sees the other's marks. Both go into one
// digest, and a differing line does not tell which rule changed.
void digest_screens(const Library &lib, int p, int L, double lambda1, double lambda2,
                    unsigned seed) {
    const Joint j = joint(p, L, seed, false);
    std::vector<int> a(static_cast<std::size_t>(p) * p, 0), b = a;
    lib.screen_mean(a.data(), j.S.data(), &lambda1, &lambda2, j.weights.data(), &p, &L);
    lib.screen_subset(b.data(), j.S.data(), &lambda1, &lambda2, j.weights.data(), &p, &L);
    char name[128];
    std::snprintf(name, sizeof name, "screen p%d L%d %g/%g", p, L, lambda1, lambda2);
    report(name, Digest().add(a).add(b));
}

void digest_all(const Library &lib) {
    const FitCase fits[] = {
        // p, L, chain, lambda1, lambda2, tau, tol, NaN
        {1, 2, false, 0.2, 0.1, 0.05, 1e-5, false},
        {2, 1, false, 0.1, 0.0, 0.05, 1e-5, false},
        {5, 2, false, 0.05, 0.05, 0.01, 1e-5, false},
        {12, 3, false, 0.2, 0.1, 0.05, 1e-5, false},
        {12, 3, true, 0.02, 0.3, 0.1, 1e-8, false},
        {30, 4, true, 0.1, 0.05, 0.02, 1e-5, false},
        {30, 3, false, 0.3, 0.2, 0.2, 0.0, false},
        {40, 3, false, 0.01, 0.01, 0.005, 1e-5, false},
        {60, 2, false, 0.15, 0.05, 0.03, 1e-5, false},
        {10, 3, false, 0.2, 0.1, 0.05, 1e-5, true},
        {100, 3, false, 0.2, 0.1, 0.05, 1e-5, false},
    };
    // The running number gives cases of equal p different data: the two with p = 12 get seeds 1016
    // and 1017. A case inserted in the middle shifts the seeds of all later ones, and their
    // digests with them; one added at the end leaves the others alone.
    unsigned seed = 1;
    for (const FitCase &c : fits) digest_fit(lib, c, 1000u + c.p + seed++);

    const PathCase paths[] = {
        {8, 2, {0.3, 0.2, 0.1}, {0.2, 0.05}, 0.05, 1e-5, 20},
        {25, 3, {0.25, 0.1}, {0.1, 0.02, 0.0}, 0.03, 1e-5, 20},
        {40, 3, {0.4, 0.2, 0.1}, {0.05}, 0.02, 1e-6, 5},
    };
    // Here the seed depends on p alone, so the order of the cases does not matter, but two with
    // the same p and L would share their data.
    for (const PathCase &c : paths) digest_path(lib, c, 2000u + c.p);

    struct ColumnCase { int p, L; double lambda1, lambda2; };
    const ColumnCase columns[] = {
        {2, 1, 0.1, 0.1},   {6, 2, 0.05, 0.05}, {40, 3, 0.1, 0.05}, {80, 4, 0.05, 0.02},
        {120, 3, 0.02, 0.2}, {301, 1, 1e-6, 0.0}, {200, 3, 0.001, 0.001},
    };
    for (const ColumnCase &c : columns) digest_column(lib, c.p, c.L, c.lambda1, c.lambda2, 3000u + c.p);

    struct ScreenCase { int p, L; double lambda1, lambda2; };
    const ScreenCase screens[] = {{10, 2, 0.1, 0.05}, {30, 4, 0.05, 0.02}, {20, 6, 0.08, 0.01}};
    for (const ScreenCase &c : screens) digest_screens(lib, c.p, c.L, c.lambda1, c.lambda2, 4000u + c.p);
}

// The fit of bench_fit at p = 200.
double time_fit(const Library &lib, int reps) {
    // M must equal the number of pairs, 3 * 2 / 2 = 3 for L = 3.
    const int p = 200, L = 3, M = 3;
    const std::vector<double> S = bench::ar_covariances(p, L, 1000u + p), weights(L, 1.0);
    const std::vector<GraphPair> pairs = all_pairs(L);
    const double lambda1 = 0.2, lambda2 = 0.1, tau = 0.05, tol = 1e-5;
    double sum = 0.0;
    for (int r = 0; r < reps; ++r) {
        // The arrays are built anew for every repetition, so each fit starts from identities and
        // does the same work. Reusing om1 and si1 could start a fit from what the last one left
        // there.
        const std::size_t total = static_cast<std::size_t>(L) * p * p;
        std::vector<double> om(total), si(total), om1 = identity_stack(p, L),
                                                  si1 = identity_stack(p, L);
        lib.fit(om.data(), om1.data(), si.data(), si1.data(), S.data(), &lambda1, &lambda2,
                &tau, pairs.data(), weights.data(), &p, &L, &M, &tol);
        sum += om[1];
    }
    return sum;
}

// The problem of bench_subproblem at n = 400, its level found once.
double time_subproblem(const Library &lib, int reps) {
    bench::Problem pb = bench::subproblem_problem(400);
    // The search runs on the loaded build's own solver, and its time is part of the whole
    // process's; more repetitions make its share smaller.
    bench::level_for_five_percent(pb, lib.grouping);
    double sum = 0.0;
    for (int r = 0; r < reps; ++r) sum += bench::run(pb, lib.grouping)[0];
    return sum;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s digest|fit|subproblem LIB.so [REPS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const Library lib = load(argv[2]);
    // Text that is not a number gives 0: no repetition runs and the checksum printed is 0. The
    // digest mode does not use the value.
    const int reps = argc > 3 ? std::atoi(argv[3]) : 1;
    if (mode == "digest") {
        digest_all(lib);
    } else if (mode == "fit") {
        // Seventeen significant digits are enough to tell any two different doubles apart, so the
        // checksums of two builds can be compared as text.
        std::printf("%.17g\n", time_fit(lib, reps));
    } else if (mode == "subproblem") {
        std::printf("%.17g\n", time_subproblem(lib, reps));
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
