#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libsodium-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  # Compressed images: LZ4 blocks (CCI, CSO v2, ZSO) and raw deflate (CSO v1); image digests
  # (libcrypto, zlib) and disc datafiles (pugixml).
  liblz4-dev zlib1g-dev libssl-dev libpugixml-dev
  # mount: libfuse, and fusermount3, which mounts and unmounts for users who are not root.
  libfuse3-dev fuse3
  clang libclang-rt-14-dev clang-format
  python3 python3-pyftpdlib
  # The window is laid out for Liberation Sans; fc-match tells whether it resolves.
  fonts-liberation2 fonts-dejavu-core fontconfig
  help2man librsvg2-bin desktop-file-utils shared-mime-info bash-completion zsh file man-db
  dpkg-dev fakeroot
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
