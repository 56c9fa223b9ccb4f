#!/bin/sh
# Main job: install the R package into build/Rlib and run the example on
# built-in simulated data.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build/Rlib
R CMD INSTALL --preclean --clean --no-test-load --library=build/Rlib . >build/Rlib/install.log 2>&1 ||
  { cat build/Rlib/install.log >&2; exit 1; }
find src -name '*.o' -delete
rm -f src/*.so
VORN_R_LIBRARY=build/Rlib Rscript --vanilla examples/simulated_networks.R
