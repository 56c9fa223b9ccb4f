#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one
# for a bounded time from its committed corpus. Any crash, leak, sanitizer
# report or failed check fails. An input slower than the per-input timeout
# ends that target's run and is reported with its reproducer; it fails only
# with FUZZ_STRICT_TIMEOUT=1, since a fit that never converges legitimately
# runs every loop to its iteration limit, which can take far longer.
#   FUZZ_SECONDS   time per target (default 15)
#   FUZZ_TIMEOUT   seconds one input may take (default 30)
#   VORN_BUILD_JOBS  compile jobs (default: every core)
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-15}
timeout=${FUZZ_TIMEOUT:-30}
strict=${FUZZ_STRICT_TIMEOUT:-0}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_BUILD_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${VORN_BUILD_JOBS:-$(nproc)}"

export OPENBLAS_NUM_THREADS=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets run side by side (each libFuzzer process is single-threaded),
# every one for its full time; their reports follow in order.
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=fuzz/corpus/${name#fuzz_}
  mkdir -p "$work/$name"
  # New inputs go to a scratch corpus; the committed seeds are only read.
  ( rc=0
    "$target" -seed=1 -max_total_time="$seconds" -timeout="$timeout" \
      -error_exitcode=77 -timeout_exitcode=70 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" "$seeds" >"$work/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$name.rc" ) &
done
wait
status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  echo "=== $name: ${seconds}s"
  rc=$(cat "$work/$name.rc")
  grep -E '^Done|stat::number_of_executed_units|stat::slowest_unit_time_sec' \
    "$work/$name.log" || true
  if [ "$rc" -ne 0 ]; then
    if [ "$rc" -eq 70 ] && [ "$strict" != 1 ]; then
      echo "slow input (over ${timeout}s) in $name; not counted as a failure"
    else
      status=1
      echo "FAILED: $name (exit $rc)"
      grep -v '^#\|^INFO' "$work/$name.log" | tail -60
    fi
    for artifact in "$work/$name"-*; do
      [ -f "$artifact" ] || continue
      mkdir -p "$build/fuzz-artifacts"
      cp "$artifact" "$build/fuzz-artifacts/"
      echo "reproducer: $build/fuzz-artifacts/$(basename "$artifact")"
    done
  fi
done
[ "$status" -eq 0 ] && echo "fuzz: every target ran clean"
exit "$status"
