#!/bin/sh
# Full test run: dependencies, build, C++ and R host tests under the
# reference BLAS and under OpenBLAS, then the R package and the Python
# package (scripts/test-package.sh, scripts/test-python.sh) side by side.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

multiarch=$(gcc -print-multiarch)
libdir=/usr/lib/$multiarch
reference="$libdir/blas:$libdir/lapack"
openblas="$libdir/openblas-pthread"
export OPENBLAS_NUM_THREADS=1

rhome=$(R RHOME)
for blas in reference openblas; do
  eval "path=\$$blas"
  echo "=== tests with $blas BLAS ($path) ==="
  LD_LIBRARY_PATH="$path" ldd build/Vorn.so | grep -E 'blas|lapack'
  # R puts R_LD_LIBRARY_PATH in front of LD_LIBRARY_PATH, so the R host
  # tests select their BLAS through it. Every case is its own process.
  LD_LIBRARY_PATH="$path" R_LD_LIBRARY_PATH="$path:$rhome/lib" \
    ctest --test-dir build --output-on-failure -j 6
done

# The Python package's tests run beside the R package's (neither writes to
# the tree); the R package's output streams, the Python log follows it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/test-python.sh >"$work/python.log" 2>&1 &
python_pid=$!
status=0
if [ -x scripts/test-package.sh ]; then
  scripts/test-package.sh || status=$?
fi
python_status=0
wait "$python_pid" || python_status=$?
echo "=== scripts/test-python.sh (beside the R package's tests) ==="
cat "$work/python.log"
if [ "$status" -ne 0 ]; then
  echo "FAILED: scripts/test-package.sh (exit $status)" >&2
fi
if [ "$python_status" -ne 0 ]; then
  echo "FAILED: scripts/test-python.sh (exit $python_status)" >&2
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "all tests passed"
