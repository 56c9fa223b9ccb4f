// What the processor offers beyond the baseline instruction set, read once at
// load time to choose between plain, 256-bit and 512-bit vector versions of a
// loop (all do the same operations per element).
#ifndef VORN_KERNEL_CPU_FEATURES_H
#define VORN_KERNEL_CPU_FEATURES_H

namespace vorn {

#if defined(__x86_64__) && defined(__GNUC__)
inline bool cpu_has_avx() noexcept {
    // Static initialisers may run before the compiler runtime has read the
    // processor's features.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

inline bool cpu_has_avx512f() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

}  // namespace vorn

#endif
