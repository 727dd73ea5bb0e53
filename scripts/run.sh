#!/usr/bin/env bash
# Builds the programs (installing what is missing) and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/bin/xisopelta "$@"
