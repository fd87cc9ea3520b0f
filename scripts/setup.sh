#!/usr/bin/env bash
# Installs every Debian package the project needs; idempotent and non-interactive.
# Installs only what is missing, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev openssl ca-certificates
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  xvfb xauth xdotool x11-utils gnuplot-nox
  python3 python3-msgpack
  dpkg-dev lintian desktop-file-utils appstream man-db libgdk-pixbuf2.0-bin librsvg2-common
  bubblewrap xdg-dbus-proxy fonts-dejavu-core at-spi2-core dbus-daemon libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
