// How every exported routine reads the 32-bit counts of the interface, one
// rule for the whole library (include/vorn.h states it): a negative count is
// read as 0, and a routine left with nothing to compute (no coefficient or
// no graph) returns at once without writing anything.
#ifndef VORN_KERNEL_HOST_COUNTS_H
#define VORN_KERNEL_HOST_COUNTS_H

#include <cstddef>

namespace vorn {

// A count as read from the interface: negative values as 0.
inline std::ptrdiff_t host_count(int count) noexcept { return count > 0 ? count : 0; }

}  // namespace vorn

#endif
