// Host entry point matrix_grouping_path: grids up to 3 x 3 (empty grids
// included), max_pass from -1 to 3, on the shapes and data of the single
// fit target: tame inputs with 2 <= p <= 8, L <= 4, M <= 6, hostile ones
// with p <= 4, L <= 3, M <= 3, to keep a grid's work bounded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

// Decodes one grid problem, passes it to matrix_grouping_path once and checks what the call must
// leave alone. The decoders all draw from one byte stream, so the order of the reads decides what
// each byte means, and moving one changes how saved inputs replay. The hostile flag is read first
// because the shape limits and the value decoders depend on it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    in.set_hostile(in.byte() >= 192);
    const bool big = !in.hostile();
    const int p = in.count(2, big ? 8 : 4);
    const int L = in.count(1, big ? 4 : 3);
    const int M = in.count(0, big ? 6 : 3);
    const int n1 = in.count(0, 3), n2 = in.count(0, 3);
    const int max_pass = in.count(-1, 3);
    const std::size_t lpp = static_cast<std::size_t>(L) * p * p;
    const std::size_t blocks = static_cast<std::size_t>(n1) * n2;
    // One p x p block per graph and grid point: L = 2, p = 4 and a 2 x 3 grid give 32 * 6 = 192
    // doubles. An empty grid still gets lpp entries, because starting_pair writes that many.
    const std::size_t total = (blocks == 0 ? 1 : blocks) * lpp;

    std::vector<double> s;
    fuzz::covariance_stack(in, p, L, s);
    // starting_pair fills only the first lpp entries; the rest keep -3.
    std::vector<double> omega_l1(total, -3.0), sigma_l1(total, -3.0);
    fuzz::starting_pair(in, p, L, omega_l1.data(), sigma_l1.data());
    const std::vector<GraphPair> pairs = fuzz::pair_list(in, L, M);
    const std::vector<double> w = fuzz::weights(in, L);
    // The extra element keeps data() non-null for an empty grid, and it takes a decoded level too.
    std::vector<double> grid1(n1 + 1), grid2(n2 + 1);
    for (double &x : grid1) x = fuzz::level(in);
    for (double &x : grid2) x = fuzz::level(in);
    const double tau = in.byte() < 224 ? (in.byte() % 64) / 16.0 : in.real();
    const double tol = in.tolerance(true);

    std::vector<double> omega(total, 5.0), sigma(total, 5.0);
    if (std::getenv("VORN_FUZZ_DESCRIBE")) {
        std::printf("hostile=%d p=%d L=%d M=%d grid %dx%d max_pass=%d tau=%g tol=%g\n",
                    in.hostile(), p, L, M, n1, n2, max_pass, tau, tol);
        fuzz::print("lambda1_grid", grid1);
        fuzz::print("lambda2_grid", grid2);
        fuzz::print("S", s);
        fuzz::print("omega_l1", std::vector<double>(omega_l1.begin(), omega_l1.begin() + lpp));
        fuzz::print("sigma_l1", std::vector<double>(sigma_l1.begin(), sigma_l1.begin() + lpp));
        fuzz::print("weights", w);
        for (const GraphPair &pr : pairs) std::printf("pair %d %d\n", pr.first, pr.second);
        // Flushed before the call, since a trap there would lose buffered output.
        std::fflush(stdout);
    }
    const std::vector<double> omega_l1_start = omega_l1, s0 = s;
    matrix_grouping_path(s.data(), omega.data(), sigma.data(), omega_l1.data(),
                         sigma_l1.data(), grid1.data(), grid2.data(), &tau, &n1, &n2,
                         pairs.data(), w.data(), &p, &L, &M, &max_pass, &tol);
    // Compared as bytes, because an unchanged NaN would fail ==.
    FUZZ_CHECK(std::memcmp(s.data(), s0.data(), lpp * sizeof(double)) == 0);
    if (blocks == 0) {  // an empty grid writes no result block
        FUZZ_CHECK(std::memcmp(omega_l1.data(), omega_l1_start.data(),
                               total * sizeof(double)) == 0);
        for (std::size_t e = 0; e < total; ++e) FUZZ_CHECK(omega[e] == 5.0 && sigma[e] == 5.0);
    }
    return 0;
}
