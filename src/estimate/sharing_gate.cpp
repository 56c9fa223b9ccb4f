#include "estimate/sharing_gate.h"

#include <atomic>

namespace vorn {

namespace {

std::atomic<bool> always_share{false};

// Columns done alone before the first trial (the mean alone settles), and
// the longest interval between trials.
constexpr long kFirstInterval = 64;
constexpr long kLongestInterval = 4096;
// Shared columns in one trial, and columns between two checks alone while
// sharing wins.
constexpr int kTrialColumns = 3;
constexpr long kCheckInterval = 128;
// Sharing is taken when its mean is below kWins times the mean alone, and
// a trial ends at once when a shared column costs more than kClearlySlower
// times the mean alone.
constexpr double kWins = 0.85;
constexpr double kClearlySlower = 1.5;
// Trials start only while what they have cost beyond working alone is at
// most this fraction of the time of all columns so far.
constexpr double kTrialBudget = 0.01;
// Weight of the newest column in the running means.
constexpr double kNewest = 0.25;

double mean(double old, double value, bool first) noexcept {
    return first ? value : old + kNewest * (value - old);
}

}  // namespace

void SharingGate::set_always(bool always) noexcept { always_share.store(always); }

bool SharingGate::share() noexcept {
    deciding_ = false;
    if (always_share.load(std::memory_order_relaxed)) {
        deciding_ = true;  // the free cores read at every column
        return true;
    }
    if (interval_ == 0) wait_ = interval_ = kFirstInterval;
    if (trial_left_ > 0) return true;
    if (--wait_ > 0) return sharing_;
    if (sharing_) {
        wait_ = kCheckInterval;
        deciding_ = true;
        return false;  // the check alone
    }
    if (spent_ > kTrialBudget * total_) {
        wait_ = interval_;
        return false;
    }
    trial_left_ = kTrialColumns;
    deciding_ = true;
    return true;
}

void SharingGate::declined() noexcept {
    sharing_ = false;
    trial_left_ = 0;
    wait_ = interval_;
}

void SharingGate::lost() noexcept {
    sharing_ = false;
    trial_left_ = 0;
    interval_ = interval_ * 2 < kLongestInterval ? interval_ * 2 : kLongestInterval;
    wait_ = interval_;
}

void SharingGate::record(bool shared, double ns) noexcept {
    total_ += ns;
    if (shared && !sharing_ && ns > alone_) spent_ += ns - alone_;
    if (!shared) {
        alone_ = mean(alone_, ns, alone_seen_++ == 0);
        if (sharing_ && shared_ >= kWins * alone_) lost();
        return;
    }
    if (trial_left_ > 0) {
        const bool first = trial_left_ == kTrialColumns;
        shared_ = mean(shared_, ns, first);
        if (ns > kClearlySlower * alone_) {
            lost();
            return;
        }
        if (--trial_left_ == 0) {
            if (shared_ < kWins * alone_) {
                sharing_ = true;
                interval_ = kFirstInterval;
                wait_ = kCheckInterval;
            } else {
                lost();
            }
        }
        return;
    }
    shared_ = mean(shared_, ns, false);
    if (sharing_ && shared_ >= kWins * alone_) lost();
}

}  // namespace vorn
