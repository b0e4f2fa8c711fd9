#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite twice: plainly, and under
# AddressSanitizer + UndefinedBehaviorSanitizer; then the tests of the code that crosses threads under
# ThreadSanitizer; then builds the optimised release flavour once, so that its warnings fail here too; then runs
# each fuzz target briefly. Exits non-zero when any test fails or any build does. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
step_started=$SECONDS
took() { echo "== $1 took $((SECONDS - step_started)) s"; step_started=$SECONDS; }
scripts/setup.sh
took setup
jobs=$(nproc)
for flavour in plain sanitize tsan; do
  scripts/build.sh "$flavour"
  took "build ($flavour)"
  case "$flavour" in plain) dir=build-plain ;; sanitize) dir=build-sanitize ;; tsan) dir=build-tsan ;; esac
  echo "== tests ($flavour)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  took "tests ($flavour)"
done
echo "== release build"
scripts/build.sh release
took "release build"
# The fuzz flavour: only the fuzz targets, built with clang, each run briefly over its seed corpus.
echo "== fuzz targets"
FUZZ_JOBS="$jobs" scripts/fuzz.sh 5
took "fuzz targets"
