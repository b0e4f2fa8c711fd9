#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config procps ccache
  nlohmann-json3-dev libasio-dev libfmt-dev libcpp-httplib-dev
  libpcre2-dev libutf8proc-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libglib2.0-bin libsystemd-dev
  pipewire-bin
  clang libclang-rt-14-dev
  dbus
  libxcb1-dev libxcb-screensaver0-dev
  xvfb python3-dbusmock  # test-only: a private X server and a stand-in login manager
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
