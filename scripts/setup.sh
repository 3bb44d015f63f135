#!/usr/bin/env bash
# Installs every Debian package the system and its tests need. Safe to run again.
# scripts/setup.sh --list prints the packages and installs nothing (scripts/check-setup.py reads it).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
  libsqlite3-dev sqlite3 libicu-dev liblz4-dev
  libboost-dev libboost-serialization-dev libboost-thread-dev libboost-date-time-dev
  libsodium-dev libgoogle-perftools-dev libpoppler-cpp-dev libzip-dev libexpat1-dev libgsf-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcap-dev xvfb xauth python3
  shared-mime-info adwaita-icon-theme dbus qt6-qpa-plugins
  qt6-translations-l10n  # Qt's own texts for the languages the window offers, embedded by the build
  openssl  # the update check's tests make their server's certificate
  poppler-utils  # pdftotext, the floor the pdf tier's benchmark is measured against
)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${PKGS[@]}"
  exit 0
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
