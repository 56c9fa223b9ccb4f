// Host entry points screen_complete and screen_complete_new on any p in
// -1..12, L in 0..5 and arbitrary doubles. Both only ever store 1, and only
// on or below the diagonal.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool subset_sum = in.flag();
    const int p = in.count(-1, 12);
    const int L = in.count(0, 5);
    const int pd = p < 0 ? 0 : p;
    std::vector<double> s;
    if (in.flag()) {
        fuzz::covariance_stack(in, pd, L, s);
    } else {  // arbitrary, not even symmetric
        s.resize(static_cast<std::size_t>(L) * pd * pd);
        in.reals(s);
    }
    const std::vector<double> w = fuzz::weights(in, L);
    const double lambda1 = fuzz::level(in), lambda2 = fuzz::level(in);

    std::vector<int> before(static_cast<std::size_t>(pd) * pd + 1);
    for (int &v : before) v = static_cast<int>(in.byte() % 3) - 1;  // -1, 0 or 1
    std::vector<int> marks = before;
    if (subset_sum)
        screen_complete_new(marks.data(), s.data(), &lambda1, &lambda2, w.data(), &p, &L);
    else
        screen_complete(marks.data(), s.data(), &lambda1, &lambda2, w.data(), &p, &L);
    for (int i = 0; i < pd; ++i)
        for (int j = 0; j < pd; ++j) {
            const std::size_t e = static_cast<std::size_t>(i) * pd + j;
            FUZZ_CHECK(marks[e] == before[e] || (j <= i && marks[e] == 1));
            if (L == 0) FUZZ_CHECK(marks[e] == before[e]);
        }
    return 0;
}
