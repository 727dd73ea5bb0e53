#!/usr/bin/env bash
# Builds the Debian package of both programs (installing what is missing) and says where it is.
# Its dependencies are read from the built binaries.
#   scripts/package.sh          (JOBS=N limits the parallel build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset package >/dev/null
cmake --build --preset package -j "${JOBS:-$(nproc)}"
(cd build-package && cpack -G DEB >/dev/null)
package=$(ls -t build-package/xisopelta_*.deb | head -n 1)
echo "Package: $(pwd)/$package"
echo "Install it with: sudo apt install ./$package"
