#!/bin/sh
# The R package: src/Makevars covers every library source, then R CMD build
# (with the vignette) and R CMD check --no-manual on the tarball (failing on
# any ERROR or WARNING), whose test run is the whole testthat suite under the
# BLAS that R loads by default. Beside the check, the suite again under the
# reference BLAS, and test-longfits.R with the allocation-failure hook, each
# on its own installation of the same tarball.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

# 1. Makevars is what scripts/update-makevars.sh writes from the sources
#    present: exactly the sources CMake globs plus the R-only ones (the
#    registration and src/r/), and every header as a dependency.
fresh=$(mktemp)
scripts/update-makevars.sh "$fresh" >/dev/null
if ! cmp -s src/Makevars "$fresh"; then
  echo "src/Makevars is out of date with the sources; run scripts/update-makevars.sh" >&2
  diff src/Makevars "$fresh" >&2 || true
  rm -f "$fresh"
  exit 1
fi
rm -f "$fresh"
echo "src/Makevars lists all $(grep -c '^  .*\.o' src/Makevars) objects and their headers"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package's sources compile in parallel (make -j) wherever R builds it.
jobs="-j$(nproc)"
export MAKEFLAGS="$jobs"
export OPENBLAS_NUM_THREADS=1
# Also the tests that CRAN would skip (the interrupt of a child R process,
# background workers), in the check's test run too.
export NOT_CRAN=true

# 2. Build the tarball outside the tree, the vignette (vignettes/vorn.Rmd,
# knitr and rmarkdown with pandoc) built into it.
(cd "$work" && R CMD build --no-manual "$root")
tarball=$(ls "$work"/Vorn_*.tar.gz)

# 3. and 4. run beside the check (2.), each on its own installation of the
# tarball, their logs printed after the check's.
multiarch=$(gcc -print-multiarch)
reference="/usr/lib/$multiarch/blas:/usr/lib/$multiarch/lapack:$(R RHOME)/lib"

# 3. The tests under the reference BLAS, on the package installed from the
# tarball (the default BLAS's run is the check's). R puts its own library
# path in front of LD_LIBRARY_PATH, so the BLAS is chosen through
# R_LD_LIBRARY_PATH.
mkdir "$work/lib-ref"
( R CMD INSTALL --library="$work/lib-ref" "$tarball" >"$work/install-ref.log" 2>&1 ||
    { cat "$work/install-ref.log"; exit 1; }
  R_LD_LIBRARY_PATH="$reference" Rscript --vanilla -e "
    library(testthat)
    library(Vorn, lib.loc = '$work/lib-ref')
    cat('=== testthat with', extSoftVersion()[['BLAS']], '===\\n')
    res <- as.data.frame(test_dir('$root/tests/testthat', reporter = 'summary',
                                  stop_on_failure = TRUE))
    cat(sum(res\$nb), 'expectations passed\\n')"
) >"$work/reference.log" 2>&1 &
reference_pid=$!

# 4. With the allocation-failure hook built in, a failed allocation reaches
#    R as an error with its message (test-longfits.R).
mkdir "$work/lib-fault"
( MAKEFLAGS="$jobs VORN_TEST_FLAGS=-DVORN_FAULT_INJECTION" \
    R CMD INSTALL --library="$work/lib-fault" "$tarball" >"$work/install-fault.log" 2>&1 ||
    { cat "$work/install-fault.log"; exit 1; }
  Rscript --vanilla -e "
    library(testthat)
    library(Vorn, lib.loc = '$work/lib-fault')
    stopifnot(.Call(Vorn:::C_vorn_fail_allocation_after, 0L))
    cat('=== testthat test-longfits.R with the allocation-failure hook ===\\n')
    test_dir('$root/tests/testthat', filter = 'longfits', reporter = 'summary',
             stop_on_failure = TRUE)"
) >"$work/fault.log" 2>&1 &
fault_pid=$!

# 2. (continued) Check the tarball; the check runs the vignette's code again
# (not knitting it a second time: the build just did).
status=0
(cd "$work" && R CMD check --no-manual --no-build-vignettes "$tarball") || status=$?
log="$work/Vorn.Rcheck/00check.log"
failed=0
if [ ! -f "$log" ]; then
  echo "R CMD check produced no log" >&2
  failed=1
else
  result=$(grep '^Status:' "$log" || echo "Status: unknown")
  echo "R CMD check: $result"
  if [ "$status" -ne 0 ] || echo "$result" | grep -Eq 'ERROR|WARNING|unknown'; then
    grep -B2 -A12 -E '\.\.\. (ERROR|WARNING)' "$log" >&2 || true
    for f in "$work"/Vorn.Rcheck/tests/*.Rout.fail; do
      [ -e "$f" ] && tail -40 "$f" >&2
    done
    failed=1
  fi
fi

for run in reference fault; do
  eval "pid=\$${run}_pid"
  rc=0
  wait "$pid" || rc=$?
  cat "$work/$run.log"
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: the $run tests (exit $rc)" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "package tests passed"
