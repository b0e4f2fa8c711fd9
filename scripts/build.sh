#!/usr/bin/env bash
# Configures and builds one flavour: `plain` (build/) or `sanitize` (build-sanitize/, ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; flags=(-DVORNELL_SANITIZE=OFF) ;;
  sanitize) dir=build-sanitize; flags=(-DVORNELL_SANITIZE=ON -DVORNELL_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|sanitize]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
