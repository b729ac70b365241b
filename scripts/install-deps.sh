#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12,
# skipping the package manager when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libicu-dev
  libcli11-dev libgtest-dev libgmock-dev
  libwebp-dev libheif-dev libopenjp2-7-dev libraw-dev libjxl-dev libdcmtk-dev
  qt6-base-dev libgl-dev
  libseccomp-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim pdfgrep python3-pil python3-fonttools
  qpdf poppler-utils libtiff-tools libjpeg-turbo-progs netpbm imagemagick
  webp libheif-examples libopenjp2-tools libraw-bin libjxl-tools dcmtk
  xvfb xauth fonts-noto-cjk fonts-dejavu-core
  help2man desktop-file-utils appstream shared-mime-info librsvg2-bin man-db bash-completion zsh dpkg-dev python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
