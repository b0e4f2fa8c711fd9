#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs each for
# the given number of seconds (default 60) over its seed corpus in tests/fuzz/corpus/<target>/. New inputs
# found along the way go to build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/<target>/; the kept
# seeds are never written. Set FUZZ_JOBS to run that many targets at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVORNELL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" ${BUILD_JOBS:+-j"$BUILD_JOBS"} >&2
# libFuzzer reads a time of 0 as no limit at all: 0 seconds builds the targets and runs none.
[ "$seconds" = 0 ] && exit 0

run_target() {
    local target="$1" seconds="$2" build="$3"
    local seeds="tests/fuzz/corpus/$target" found="$build/corpus/$target" crashes="$build/crashes/$target"
    mkdir -p "$found" "$crashes"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
                   -artifact_prefix="$crashes/" -print_final_stats=1)
    [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
    if "$build/tests/fuzz/$target" "${options[@]}" "$found" "$seeds" >"$build/$target.log" 2>&1; then
        echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$') runs, clean"
    else
        echo "$target: FAILED (see $build/$target.log and $crashes/)"
        tail -n 40 "$build/$target.log" >&2
        return 1
    fi
}
export -f run_target

targets=()
for source in tests/fuzz/*Fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$build"
