// How busy the machine is right now, for choosing how many threads to wake:
// the cores this process may run on and the threads the whole system has
// ready to run. Only the number of threads taking part depends on it,
// never what they compute.
#ifndef VORN_KERNEL_CPU_LOAD_H
#define VORN_KERNEL_CPU_LOAD_H

namespace vorn {

// Cores this process may run on: its affinity mask on Linux, the hardware
// count elsewhere; at least 1.
int allowed_cores() noexcept;

// Threads of the whole system running or ready to run at this moment, the
// reading thread included (Linux: the fourth field of /proc/loadavg, a
// snapshot, not an average); -1 where the system does not say.
int runnable_threads() noexcept;

// Tests: runnable_threads() returns n from now on (n < 0: the system's
// count again).
void set_runnable_threads(int n) noexcept;

}  // namespace vorn

#endif
