#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite twice: plainly, and under
# AddressSanitizer + UndefinedBehaviorSanitizer; then builds the optimised release flavour once, so that its
# warnings fail here too. Exits non-zero when any test fails or any build does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for flavour in plain sanitize; do
  scripts/build.sh "$flavour"
  dir=build; [ "$flavour" = sanitize ] && dir=build-sanitize
  echo "== tests ($flavour)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
echo "== release build"
scripts/build.sh release
