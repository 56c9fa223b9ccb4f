#!/bin/sh
# Installs the Debian packages that building and testing Vorn needs.
# Idempotent: apt-get runs only when a package is missing.
set -eu
packages="cmake g++ make gfortran libblas-dev liblapack-dev libopenblas0-pthread
  libgtest-dev libbenchmark-dev r-base-core r-base-dev r-cran-glasso r-cran-huge
  r-cran-testthat r-cran-igraph r-cran-future.apply r-cran-progressr
  r-cran-parallelly r-cran-matrix r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-future.batchtools
  python3-dev python3-numpy python3-pytest python3-pip python3-setuptools
  python3-pybind11 pybind11-dev python3-sklearn python3-scipy python3-networkx python3-tqdm
  python3-joblib python3-distributed python3-threadpoolctl
  clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
