#!/usr/bin/env bash
# Installs what the project needs to build, test and run, from Debian's
# packages. Runs as root or through sudo; does nothing when all is present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev
  xvfb xauth twm xdotool fonts-dejavu-core fonts-dejavu-extra
  clang libclang-rt-dev libomp-dev clang-format clang-tidy
  zlib1g-dev libgdal-dev libproj-dev proj-data gdal-bin nlohmann-json3-dev
  python3 python3-jsonschema help2man lintian
  libglpk-dev coinor-libclp-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
