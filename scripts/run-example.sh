#!/bin/sh
# Main job: build the library and run the example on built-in simulated data.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target Vorn
OPENBLAS_NUM_THREADS=1 Rscript --vanilla examples/simulated_networks.R
