#!/bin/sh
# Full test run: dependencies, build, C++ and R host tests under the
# reference BLAS and under OpenBLAS, then the R package and the Python
# package (scripts/test-package.sh, scripts/test-python.sh).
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
  # tests select their BLAS through it.
  LD_LIBRARY_PATH="$path" R_LD_LIBRARY_PATH="$path:$rhome/lib" \
    ctest --test-dir build --output-on-failure -j 2
done

if [ -x scripts/test-package.sh ]; then
  scripts/test-package.sh
fi
scripts/test-python.sh
echo "all tests passed"
