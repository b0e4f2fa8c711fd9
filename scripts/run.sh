#!/usr/bin/env bash
# Installs what is needed, builds the program and runs the main job: `vornell --run-once`, one watch-only
# pass of the closing rules over the running apps against the user's own activity store, printed as JSON.
# Arguments, when given, replace "--run-once" (for example `scripts/run.sh --census`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DVORNELL_SANITIZE=OFF >/dev/null
cmake --build build --target vornell vornell-footprint
exec build/vornell "${@:---run-once}"
