#!/bin/sh
# The concurrency tests under ThreadSanitizer, with the reference BLAS and
# LAPACK (single-threaded, uninstrumented code that TSan need not follow):
# fits on several host threads at once, and the library's own threads (the
# per-graph bookkeeping pool, the components of a split fit and the calling
# thread's interrupt polling while they run, the split path, the pipelined
# path over grid points and tau levels and its interrupt, the rank
# correlations and the screening from data in tiles), all Concurrency.*
# cases of tests/unit.
# VORN_BUILD_JOBS: compile jobs (default: every core).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON -DVORN_BUILD_BENCH=OFF
cmake --build "$build" -j "${VORN_BUILD_JOBS:-$(nproc)}" --target vorn_unit_tests
multiarch=$(gcc -print-multiarch)
export LD_LIBRARY_PATH="/usr/lib/$multiarch/blas:/usr/lib/$multiarch/lapack"
export OPENBLAS_NUM_THREADS=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The cases are independent processes: several at a time.
ctest --test-dir "$build" --output-on-failure -j 4 -R 'Concurrency\.'
