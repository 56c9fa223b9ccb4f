#!/bin/sh
# The C++ suites again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the allocation-failure hook built in (the leak checker runs at exit).
# VORN_BUILD_JOBS: compile jobs (default: every core).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON \
  -DVORN_FAULT_INJECTION=ON
cmake --build build-asan -j "${VORN_BUILD_JOBS:-$(nproc)}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export OPENBLAS_NUM_THREADS=1
ctest --test-dir build-asan --output-on-failure -j 4
