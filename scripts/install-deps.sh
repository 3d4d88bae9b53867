#!/usr/bin/env bash
# Installs every system package that building, testing and the demo need.
# Idempotent and quiet: run it as often as you like; it only touches apt when
# something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libboost-dev libboost-stacktrace-dev libyaml-cpp-dev libarchive-dev
  libmariadb-dev libcpp-httplib-dev
  libldap-dev
  # fuzzing
  clang-14 libclang-rt-14-dev
  # components the tests run for real
  mariadb-server mariadb-client openssh-server openssh-client sudo rsync
  iproute2 procps strace tmux python3 python3-cryptography openssl curl
  slapd ldap-utils
  # benchmarks
  hyperfine pssh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  # Keep package scripts from starting system services (mariadb, sshd) on
  # machines without a policy of their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
