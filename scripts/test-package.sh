#!/bin/sh
# The R package: src/Makevars covers every library source, then R CMD build
# (with the vignette) and R CMD check --no-manual on the tarball (failing on any ERROR or
# WARNING), then the testthat suite against a fresh install under the
# reference BLAS and under the BLAS that R loads by default.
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

# 2. Build the tarball outside the tree, the vignette (vignettes/vorn.Rmd,
# knitr and rmarkdown with pandoc) built into it, and check it; the check
# rebuilds the vignette and runs its code again.
(cd "$work" && R CMD build --no-manual "$root")
tarball=$(ls "$work"/Vorn_*.tar.gz)
status=0
(cd "$work" && R CMD check --no-manual "$tarball") || status=$?
log="$work/Vorn.Rcheck/00check.log"
if [ ! -f "$log" ]; then
  echo "R CMD check produced no log" >&2
  exit 1
fi
result=$(grep '^Status:' "$log" || echo "Status: unknown")
echo "R CMD check: $result"
if [ "$status" -ne 0 ] || echo "$result" | grep -Eq 'ERROR|WARNING|unknown'; then
  grep -B2 -A12 -E '\.\.\. (ERROR|WARNING)' "$log" >&2 || true
  for f in "$work"/Vorn.Rcheck/tests/*.Rout.fail; do
    [ -e "$f" ] && tail -40 "$f" >&2
  done
  exit 1
fi

# 3. Install into a temporary library and run the tests under both BLAS.
mkdir "$work/lib"
R CMD INSTALL --library="$work/lib" "$tarball" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }
# R puts its own library path in front of LD_LIBRARY_PATH, so the BLAS is
# chosen through R_LD_LIBRARY_PATH.
multiarch=$(gcc -print-multiarch)
reference="/usr/lib/$multiarch/blas:/usr/lib/$multiarch/lapack:$(R RHOME)/lib"
export OPENBLAS_NUM_THREADS=1
# Also the tests that CRAN would skip (the interrupt of a child R process,
# background workers).
export NOT_CRAN=true
for blas in default reference; do
  if [ "$blas" = reference ]; then
    export R_LD_LIBRARY_PATH="$reference"
  fi
  Rscript --vanilla -e "
    library(testthat)
    library(Vorn, lib.loc = '$work/lib')
    cat('=== testthat with', extSoftVersion()[['BLAS']], '===\\n')
    res <- as.data.frame(test_dir('$root/tests/testthat', reporter = 'summary',
                                  stop_on_failure = TRUE))
    cat(sum(res\$nb), 'expectations passed\\n')"
done
# 4. With the allocation-failure hook built in, a failed allocation reaches
#    R as an error with its message (test-longfits.R).
mkdir "$work/lib-fault"
MAKEFLAGS="VORN_TEST_FLAGS=-DVORN_FAULT_INJECTION" \
  R CMD INSTALL --library="$work/lib-fault" "$tarball" >"$work/install-fault.log" 2>&1 ||
  { cat "$work/install-fault.log" >&2; exit 1; }
Rscript --vanilla -e "
  library(testthat)
  library(Vorn, lib.loc = '$work/lib-fault')
  stopifnot(.Call(Vorn:::C_vorn_fail_allocation_after, 0L))
  test_dir('$root/tests/testthat', filter = 'longfits', reporter = 'summary',
           stop_on_failure = TRUE)"
echo "package tests passed"
