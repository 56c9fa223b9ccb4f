#!/bin/sh
# The Python package: builds it with pip into a temporary target (as a user
# would install it, without touching the system's site-packages), builds a
# second copy with the allocation-failure hook, installs the R package for
# the bit-for-bit comparison, then runs the pytest suite under the BLAS that
# Python and R load by default and under the reference BLAS (both processes
# load the same one), and last R and Python fits under memory limits
# (tests/memory/run.sh).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
python=/usr/bin/python3  # Debian's Python, the one with numpy
scripts/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The builds read a copy of the sources and write only under $work, so that
# the R package's tests can run from the tree meanwhile (scripts/test.sh).
echo "=== building the Python package ==="
mkdir "$work/tree"
cp -R python src include "$work/tree/"
"$python" -m pip install --quiet --root-user-action=ignore --no-build-isolation \
  --no-deps --no-compile \
  --target "$work/site" "$work/tree/python"
(cd "$work/tree/python" && VORN_FAULT_INJECTION=1 "$python" setup.py --quiet build_ext \
  --build-temp "$work/fault-temp" --build-lib "$work/fault") >"$work/fault.log" 2>&1 ||
  { cat "$work/fault.log" >&2; exit 1; }
cp python/vorn/*.py "$work/fault/vorn/"

echo "=== installing the R package for the comparison ==="
mkdir "$work/rlib"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" >"$work/rbuild.log" 2>&1) ||
  { cat "$work/rbuild.log" >&2; exit 1; }
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-test-load --library="$work/rlib" \
  "$work"/Vorn_*.tar.gz >"$work/rinstall.log" 2>&1 ||
  { cat "$work/rinstall.log" >&2; exit 1; }

multiarch=$(gcc -print-multiarch)
reference="/usr/lib/$multiarch/blas:/usr/lib/$multiarch/lapack"
export OPENBLAS_NUM_THREADS=1
export VORN_R_LIBRARY="$work/rlib" VORN_FAULT_BUILD="$work/fault"
for blas in default reference; do
  echo "=== pytest with $blas BLAS ==="
  if [ "$blas" = reference ]; then
    export LD_LIBRARY_PATH="$reference"
    export R_LD_LIBRARY_PATH="$reference:$(R RHOME)/lib"
  fi
  # From the work directory, so that the installed copy is imported, not
  # python/vorn in the tree.
  (cd "$work" && PYTHONPATH="$work/site" "$python" -c "import vorn._core
print('vorn loads', [l.split()[-1] for l in open('/proc/self/maps') if 'libblas' in l][0])" &&
    PYTHONPATH="$work/site" "$python" -m pytest -q -p no:cacheprovider "$root/python/tests")
done
unset LD_LIBRARY_PATH R_LD_LIBRARY_PATH
echo "=== R and Python fits under memory limits (OpenBLAS) ==="
tests/memory/run.sh "$work/rlib" "$work/site"
echo "python tests passed"
