// Connected components of variables joined pair by pair (union-find), the
// one form every components rule of the library uses: dense patterns, the
// compressed columns of sparse matrices, and the screening's passed pairs
// joined round by round as they come.
//
// Each set's root is its smallest variable (a join keeps the smaller root),
// so the partition and its numbering by first variable do not depend on
// the order of the joins.
#ifndef VORN_KERNEL_VARIABLE_SETS_H
#define VORN_KERNEL_VARIABLE_SETS_H

#include <cstddef>

#include "kernel/scratch.h"

namespace vorn {

class VariableSets {
public:
    // p singletons; check ok() (out of memory otherwise).
    explicit VariableSets(std::ptrdiff_t p) noexcept : p_(p > 0 ? p : 0), parent_(p_) {
        if (!parent_.ok()) return;
        for (std::ptrdiff_t v = 0; v < p_; ++v) parent_[v] = v;
    }

    bool ok() const noexcept { return parent_.ok(); }

    // The root of v, halving the path on the way.
    std::ptrdiff_t root(std::ptrdiff_t v) noexcept {
        while (parent_[v] != v) {
            parent_[v] = parent_[parent_[v]];
            v = parent_[v];
        }
        return v;
    }

    void join(std::ptrdiff_t a, std::ptrdiff_t b) noexcept {
        a = root(a);
        b = root(b);
        if (a == b) return;
        if (a < b) parent_[b] = a;
        else parent_[a] = b;
    }

    // comp[v] = base, base + 1, ... in the order of each set's first
    // variable; returns the number of sets.
    template <typename C>
    std::ptrdiff_t number(C *comp, C base) noexcept {
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t v = 0; v < p_; ++v) {
            const std::ptrdiff_t r = root(v);
            if (r == v) comp[v] = static_cast<C>(count++) + base;
            else comp[v] = comp[r];  // r < v is numbered already
        }
        return count;
    }

private:
    std::ptrdiff_t p_;
    Buffer<std::ptrdiff_t> parent_;
};

}  // namespace vorn

#endif
