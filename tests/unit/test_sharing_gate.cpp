// The gate that decides whether a column's bookkeeping is shared, fed
// made-up costs per column: it must settle on the cheaper way, spend few
// columns trying the dearer one, follow a machine whose load changes, and
// stand aside while no core is free.
#include <gtest/gtest.h>

#include "estimate/sharing_gate.h"

namespace {

// Columns shared out of `columns`, each costing `alone` or `shared`.
long shared_columns(vorn::SharingGate &gate, long columns, double alone, double shared) {
    long count = 0;
    for (long c = 0; c < columns; ++c) {
        const bool s = gate.share();
        count += s;
        gate.record(s, s ? shared : alone);
    }
    return count;
}

TEST(SharingGate, SettlesOnTheCheaperWay) {
    struct Case {
        double alone, shared;
        bool shares;
    } cases[] = {
        {100.0, 1000.0, false},  // workers descheduled: sharing ten times dearer
        {100.0, 130.0, false},   // a little dearer
        {100.0, 95.0, false},    // about even: not worth it
        {100.0, 50.0, true},     // twice as fast
    };
    for (const Case &c : cases) {
        vorn::SharingGate gate;
        const long columns = 20000;
        const double cost_alone = c.alone * columns;
        const long shared = shared_columns(gate, columns, c.alone, c.shared);
        const double cost = shared * c.shared + (columns - shared) * c.alone;
        const double best = c.shares ? c.shared * columns : cost_alone;
        EXPECT_LT(cost, 1.02 * best) << c.alone << " " << c.shared;
        EXPECT_EQ(shared > columns / 2, c.shares) << c.alone << " " << c.shared;
    }
}

TEST(SharingGate, FollowsTheLoad) {
    vorn::SharingGate gate;
    EXPECT_GT(shared_columns(gate, 2000, 100.0, 40.0), 1800);  // quiet: sharing pays
    EXPECT_LT(shared_columns(gate, 2000, 100.0, 900.0), 100);  // then the machine fills
    // And empties again: the trials, however spaced, find it.
    EXPECT_GT(shared_columns(gate, 20000, 100.0, 40.0), 15000);
}

// A machine with no free core (the caller declines every trial and check)
// shares nothing, and is not counted as a loss of sharing: once cores are
// free the next trial comes within the first interval, not after intervals
// doubled for the whole busy stretch.
TEST(SharingGate, FullMachineDeclinesWithoutLosing) {
    vorn::SharingGate gate;
    EXPECT_GT(shared_columns(gate, 1000, 100.0, 40.0), 800);  // quiet: sharing
    long shared = 0;
    for (long c = 0; c < 20000; ++c) {  // every core busy
        bool s = gate.share();
        if (gate.deciding()) {
            gate.declined();
            s = false;
        }
        shared += s;
        gate.record(s, s ? 40.0 : 100.0);
    }
    EXPECT_LE(shared, 128);  // sharing until its first check alone
    EXPECT_GT(shared_columns(gate, 400, 100.0, 40.0), 250);  // free again
}

TEST(SharingGate, TestsCanShareEveryColumn) {
    vorn::SharingGate::set_always(true);
    vorn::SharingGate gate;
    EXPECT_EQ(shared_columns(gate, 500, 100.0, 1000.0), 500);
    vorn::SharingGate::set_always(false);
}

}  // namespace
