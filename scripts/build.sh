#!/usr/bin/env bash
# Configures and builds one flavour: `plain` (build-plain/), `sanitize` (build-sanitize/, ASan + UBSan), `tsan`
# (build-tsan/, ThreadSanitizer; the tests of the code that crosses threads) or `release` (build-release/,
# optimised as a distribution builds it: the library and programs only). Warnings are errors in every flavour.
# build/ is left to scripts/run.sh and plain cmake builds, which keep warnings as warnings: sharing it would
# flip the option, and so rebuild everything, at each switch between the two.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh
flavour=${1:-plain}
case "$flavour" in
  # Line tables are all a test failure's stack needs; full debug information costs a quarter of the compile time.
  plain) dir=build-plain; flags=(-DVORNELL_SANITIZE=OFF -DVORNELL_TESTS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  sanitize) dir=build-sanitize; flags=(-DVORNELL_SANITIZE=ON -DVORNELL_BENCH=OFF -DVORNELL_TESTS=ON) ;;
  tsan) dir=build-tsan; flags=(-DVORNELL_TSAN=ON -DVORNELL_SANITIZE=OFF -DVORNELL_BENCH=OFF -DVORNELL_TESTS=ON) ;;
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release -DVORNELL_SANITIZE=OFF -DVORNELL_BENCH=OFF
                                     -DVORNELL_TESTS=OFF) ;;
  *) echo "usage: $0 [plain|sanitize|tsan|release]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DVORNELL_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir"
