#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; calls apt-get only when one is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make
  libboost1.74-dev libboost-system1.74-dev libboost-thread1.74-dev
  libboost-filesystem1.74-dev libboost-date-time1.74-dev
  libcrypto++-dev liblz4-dev rapidjson-dev libcli11-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-cryptography python3-yaml prometheus
  dpkg-dev file lintian help2man mmdebstrap
  tmux
  clang libclang-rt-14-dev
  libhiredis-dev redis-server gnuplot-nox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
