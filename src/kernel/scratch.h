// Scratch memory of one call. Every heap allocation of the library goes
// through scratch_allocate(), so that a test build can make the n-th one fail
// (VORN_FAULT_INJECTION); the normal build keeps no global state.
#ifndef VORN_KERNEL_SCRATCH_H
#define VORN_KERNEL_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace vorn {

// Returns nullptr when the memory cannot be obtained (never throws).
void *scratch_allocate(std::size_t bytes) noexcept;
inline void scratch_release(void *block) noexcept { std::free(block); }

#ifdef VORN_FAULT_INJECTION
// Test hook: the countdown-th allocation from now fails (1 = the next one);
// 0 disables failures. Returns the number of allocations made since the
// last call of reset_allocation_count().
void fail_allocation_after(long countdown) noexcept;
long allocation_count() noexcept;
void reset_allocation_count() noexcept;
#endif

// Owned array of trivially copyable elements, uninitialised. Check ok()
// after construction; a failed allocation leaves an empty buffer.
template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable<T>::value, "plain data only");

public:
    Buffer() noexcept = default;
    explicit Buffer(std::ptrdiff_t count) noexcept { allocate(count); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Buffer &operator=(Buffer &&other) noexcept {
        if (this != &other) {
            scratch_release(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~Buffer() { scratch_release(data_); }

    // Replaces the content by count uninitialised elements; false on failure.
    bool allocate(std::ptrdiff_t count) noexcept {
        scratch_release(data_);
        data_ = nullptr;
        size_ = 0;
        if (count < 0) return false;
        const std::size_t n = static_cast<std::size_t>(count);
        if (n > SIZE_MAX / sizeof(T)) return false;
        // At least one byte, so that an empty buffer is still a valid block.
        data_ = static_cast<T *>(scratch_allocate(n == 0 ? 1 : n * sizeof(T)));
        if (data_ == nullptr) return false;
        size_ = count;
        return true;
    }

    bool ok() const noexcept { return data_ != nullptr; }
    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    std::ptrdiff_t size() const noexcept { return size_; }
    T &operator[](std::ptrdiff_t i) noexcept { return data_[i]; }
    const T &operator[](std::ptrdiff_t i) const noexcept { return data_[i]; }

private:
    T *data_ = nullptr;
    std::ptrdiff_t size_ = 0;
};

}  // namespace vorn

#endif
