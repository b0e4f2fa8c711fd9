#!/usr/bin/env bash
# Installs what is needed, builds the program and runs the main job: `vornell --run-once`, one watch-only
# pass of the closing rules over the running apps against the user's own activity store, printed as JSON.
# Arguments, when given, replace "--run-once" (for example `scripts/run.sh --census`). Everything the setup
# and the build print goes to standard error, so standard output holds the program's output alone
# (`scripts/run.sh | jq .` works).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh
scripts/setup.sh >&2
# Warnings stay warnings here, whatever configured build/ before: a new compiler's warning must not keep a user
# from running the program. Only the programs are configured, so that a later `cmake --build build` before an
# install builds what is installed and no tests.
cmake -S . -B build -G Ninja -DVORNELL_SANITIZE=OFF -DVORNELL_WERROR=OFF -DVORNELL_TESTS=OFF -DVORNELL_BENCH=OFF >&2
cmake --build build --target vornell vornell-footprint >&2
exec build/vornell "${@:---run-once}"
