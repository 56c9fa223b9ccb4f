// Whether a column's bookkeeping is shared out to the pool or done by the
// calling thread alone, decided from what the two have cost in this fit.
//
// Sharing pays only when the rows outweigh starting the workers and every
// worker that takes a band runs at once: with every core busy with other
// work a worker can be descheduled holding a band, and the whole round
// waits for it. The gate times the bookkeeping of every column (the column
// step less its solve), keeps a running mean for each way, and shares only
// while sharing is clearly cheaper. The calling thread works alone at first;
// now and then it tries sharing on a few columns (giving up at the first
// that is clearly slower), and tries again at intervals that double each
// time sharing loses, and only while the trials so far have cost at most a
// small fraction of the fit's time, so a fit on a loaded machine loses
// little finding out. While sharing wins, the caller
// checks itself alone on a column now and then, so a machine that becomes
// busy is noticed. At each trial and each check the caller also looks at
// how many cores other work leaves free (deciding(), then declined() when
// none is): a fully loaded machine then costs no trial at all, and a partly
// loaded one shares with as many threads as it has free cores. Both ways
// give the same bits (column_sweep.cpp), so the choice changes only the
// time.
#ifndef VORN_ESTIMATE_SHARING_GATE_H
#define VORN_ESTIMATE_SHARING_GATE_H

namespace vorn {

class SharingGate {
public:
    // Tests share every column, to reach the threaded code on any machine.
    static void set_always(bool always) noexcept;

    // Whether the next column shares its bookkeeping.
    bool share() noexcept;
    // Whether the last share() began a trial or a check alone while
    // sharing: the columns at which the caller looks at the free cores.
    bool deciding() const noexcept { return deciding_; }
    // No core is free for sharing: the trial just begun is dropped, or
    // sharing ends, and the next trial comes after the current interval
    // (not doubled: a full machine is not a loss of sharing).
    void declined() noexcept;
    // The bookkeeping of the column just done took ns nanoseconds.
    void record(bool shared, double ns) noexcept;

private:
    void lost() noexcept;

    double alone_ = 0.0, shared_ = 0.0;  // running means, nanoseconds
    int alone_seen_ = 0;
    double total_ = 0.0, spent_ = 0.0;  // all columns; trials beyond alone
    bool sharing_ = false;
    bool deciding_ = false;
    int trial_left_ = 0;  // shared columns left in the current trial
    long wait_ = 0;       // columns until the next trial (or check)
    long interval_ = 0;   // columns between trials; doubles when sharing loses
};

}  // namespace vorn

#endif
