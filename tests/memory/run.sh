#!/bin/sh
# Fits under address-space limits (ulimit -v), R and Python, 1 and 4
# threads, split, unsplit and from data, under OpenBLAS: each must end within a minute
# with a result or a clean error, never hang (a BLAS waiting forever for
# buffer memory on a worker thread). Usage: run.sh RLIB PYTHONPATH
set -u
cd "$(dirname "$0")"
rlib=$1
pypath=$2
openblas=/usr/lib/$(gcc -print-multiarch)/openblas-pthread
rscript=$(command -v Rscript)
python=/usr/bin/python3
failed=0
run() {  # limit (kB), label, command...
  limit=$1
  label=$2
  shift 2
  out=$( (ulimit -v "$limit"; OPENBLAS_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
          R_LD_LIBRARY_PATH=$openblas:$(R RHOME)/lib PYTHONPATH=$pypath \
          timeout 60 "$@") 2>&1 | tail -n 1)
  code=$?
  case "$out" in
    result*|error*) echo "ok   $limit kB $label: $out" ;;
    *) echo "FAIL $limit kB $label: did not end with a result or a clean error: $out"
       failed=1 ;;
  esac
}
# The four limits run side by side (each its eight fits in turn), their
# lines printed in order afterwards.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
limits="512000 700000 900000 1200000"
for limit in $limits; do
  ( failed=0
  for threads in 1 4; do
    run "$limit" "R p=2000 split threads=$threads" \
      "$rscript" --vanilla fit_under_limit.R "$rlib" 2000 "$threads" split
    run "$limit" "R p=600 unsplit threads=$threads" \
      "$rscript" --vanilla fit_under_limit.R "$rlib" 600 "$threads" whole
    run "$limit" "Python p=2000 split threads=$threads" \
      "$python" fit_under_limit.py 2000 "$threads" split
    run "$limit" "Python p=600 unsplit threads=$threads" \
      "$python" fit_under_limit.py 600 "$threads" whole
    run "$limit" "R p=4000 from data threads=$threads" \
      "$rscript" --vanilla fit_under_limit.R "$rlib" 4000 "$threads" data
    run "$limit" "Python p=4000 from data threads=$threads" \
      "$python" fit_under_limit.py 4000 "$threads" data
  done
  exit $failed ) >"$work/$limit.out" 2>&1 &
done
wait
for limit in $limits; do
  cat "$work/$limit.out"
  grep -q '^FAIL' "$work/$limit.out" && failed=1
done
exit $failed
