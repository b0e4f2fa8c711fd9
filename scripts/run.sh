#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the live decisions of one run, as JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain
if [ -x build/vornell ]; then
  exec build/vornell "${@:---run-once}"
fi
