// A problem whose truncation passes alternate between two indicator sets:
// three graphs at p = 3 with a negative lasso level, each re-fit returning
// to the same bits, until the pass limit (shared by the tests of the
// drivers' cycle stop and of the hosts' report of it).
#ifndef VORN_TESTS_CYCLING_PASSES_H
#define VORN_TESTS_CYCLING_PASSES_H

#include <vector>

#include "vorn.h"

namespace cycling_passes {

constexpr int p = 3, L = 3, M = 3;
inline const std::vector<double> &covariances() {
    static const std::vector<double> S = {
        0x1.3af7dd067db3ep-1,  0x1.a2abdb9159788p-7,  0x1.2338ff83cf34ep-3,
        0x1.a2abdb9159788p-7,  0x1.d60b5846b33aap-2,  0x1.90f4eac19c112p-5,
        0x1.2338ff83cf34ep-3,  0x1.90f4eac19c112p-5,  0x1.6b466042a3ddep-4,
        0x1.78865bc6e1ad8p-3,  0x1.7fc4776d787dap-5,  -0x1.1a919fd591dfbp-3,
        0x1.7fc4776d787dap-5,  0x1.e8d818724e266p-2,  -0x1.ac1b6deffe33dp-2,
        -0x1.1a919fd591dfbp-3, -0x1.ac1b6deffe33dp-2, 0x1.e2f81821ca342p-2,
        0x1.5718ef2a26f85p-1,  -0x1.7546f5a8613e6p-6, -0x1.4a95b67b8a1fap-4,
        -0x1.7546f5a8613e6p-6, 0x1.1a7edea877d6ep-2,  0x1.bfceed14a3ecdp-3,
        -0x1.4a95b67b8a1fap-4, 0x1.bfceed14a3ecdp-3,  0x1.18c2c20be1b7p-2};
    return S;
}
inline const std::vector<GraphPair> &pairs() {
    static const std::vector<GraphPair> pr{{0, 1}, {0, 2}, {1, 2}};
    return pr;
}
inline const std::vector<double> &weights() {
    static const std::vector<double> w{0.3, 0.3, 0.4};
    return w;
}
constexpr double lambda1 = -0x1.23d70a3d70a3dp-2, lambda2 = 0x1.23d70a3d70a3dp-2,
                 tau = 0x1.020c49ba5e354p-2, tol = 1e-6;

}  // namespace cycling_passes

#endif
