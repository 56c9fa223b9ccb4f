/*
 * Answers two questions about the machine, each with a fallback when the system gives no usable
 * reply. The load is read afresh on each call unless runnable_setting, the one state shared
 * between threads, holds a count of 0 or more.
 */
#include "kernel/cpu_load.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vorn {

namespace {

std::atomic<int> runnable_setting{-1};

}  // namespace

int allowed_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's mask is larger than cpu_set_t; the hardware count then serves
    // instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int runnable_threads() noexcept {
    const int set = runnable_setting.load(std::memory_order_relaxed);
    if (set >= 0) return set;
    // "0.52 0.58 0.59 3/467 12345": the third average, then running/total.
    std::FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return -1;
    char text[128];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = '\0';
    const char *at = text;
    // Skips the three averages, leaving at on "3/467" in the sample, where strtol reads 3 and
    // stops at the slash.
    for (int field = 0; field < 3; ++field) {
        while (*at != '\0' && *at != ' ') ++at;
        while (*at == ' ') ++at;
    }
    char *end = nullptr;
    const long n = std::strtol(at, &end, 10);
    if (end == at || *end != '/' || n < 0 || n > 1000000) return -1;
    return static_cast<int>(n);
}

void set_runnable_threads(int n) noexcept {
    runnable_setting.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

}  // namespace vorn
