/*
 * Passes scratch requests to malloc; the fault-injection build first counts each one and may
 * return nullptr instead, steered by two process-wide atomics.
 */
#include "scratch.h"

#ifdef VORN_FAULT_INJECTION
#include <atomic>
#endif

namespace vorn {

#ifdef VORN_FAULT_INJECTION
namespace {
std::atomic<long> failure_countdown{0};
std::atomic<long> allocations_made{0};
}  // namespace

void fail_allocation_after(long countdown) noexcept { failure_countdown = countdown; }
long allocation_count() noexcept { return allocations_made.load(); }
void reset_allocation_count() noexcept { allocations_made = 0; }

void *scratch_allocate(std::size_t bytes) noexcept {
    ++allocations_made;
    // A countdown of 3 lets two requests through, fails the third and then rests at 0, which
    // disables failures.
    if (failure_countdown.load() > 0 && --failure_countdown == 0) return nullptr;
    return std::malloc(bytes);
}
#else
void *scratch_allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
#endif

}  // namespace vorn
