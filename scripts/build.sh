#!/usr/bin/env bash
# Configures and builds one flavour: `plain` (build/), `sanitize` (build-sanitize/, ASan + UBSan) or `tsan`
# (build-tsan/, ThreadSanitizer; the loop, tracker and executor tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; flags=(-DVORNELL_SANITIZE=OFF) ;;
  sanitize) dir=build-sanitize; flags=(-DVORNELL_SANITIZE=ON -DVORNELL_BENCH=OFF) ;;
  tsan) dir=build-tsan; flags=(-DVORNELL_TSAN=ON -DVORNELL_SANITIZE=OFF -DVORNELL_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|sanitize|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
