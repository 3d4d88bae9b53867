#!/usr/bin/env bash
# Installs every system package that building, testing and the demo need.
# Idempotent and quiet: run it as often as you like; it only touches apt when
# something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libboost-dev libboost-stacktrace-dev libyaml-cpp-dev libarchive-dev
  libmariadb-dev libcpp-httplib-dev
  libldap-dev libexpat1-dev
  # fuzzing
  clang-16 libclang-rt-16-dev
  # the layout of changed lines (scripts/check_format.sh)
  clang-format-14
  # .clang-tidy's checks of changed lines (scripts/check-tidy)
  clang-tidy-16
  # components the tests run for real (chromium: the deployment UI in a browser)
  chromium
  mariadb-server mariadb-client openssh-server openssh-client sudo rsync
  iproute2 procps strace tmux python3 python3-cryptography openssl curl
  # rpm and rpmbuild: the Red Hat package manager and package files
  rpm
  slapd ldap-utils
  # the object-store clients that check the backup repositories' requests
  python3-boto3 python3-botocore python3-azure-storage
  python3-aiosmtpd
  # the calibration dataset's download on the master aggregator's host
  wget
  # benchmarks
  hyperfine pssh numactl vde2
  # programs the host collectors of plenk-report run (sar, iostat, ethtool,
  # chronyd, the disk benchmark, ifconfig and netstat) and one non-C locale
  sysstat ethtool chrony stress-ng net-tools locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# kubectl checks the Kubernetes API double against the real protocol: Debian's
# own, unless the machine has one (a newer one from elsewhere stays).
command -v kubectl >/dev/null || missing+=(kubernetes-client)
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  # Keep package scripts from starting system services (mariadb, sshd) on
  # machines without a policy of their own: for this install only, so that
  # later installs on the machine start their services as usual.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# One generated locale besides C: the collectors' readers are tested under it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# The test components from npm (S3 and Azure emulators, Playwright), pinned by
# tests/package-lock.json, installed into tests/node_modules, and again after
# the lock file changes. Playwright drives the system's Chromium (above); its
# pinned version runs on Debian 12's Node.js 18, which comes with Debian's npm.
# npm also fetches the deployment UI's browser code when the build is
# configured; a machine with its own Node.js keeps it.
if ! command -v npm >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "install-deps: installing npm"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 18 ]; then
  echo "install-deps: Node.js 18 or later is needed for the browser tests, found $(node --version 2>&1)" >&2
  exit 1
fi
tests_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests" && pwd)"
lock_sum=$(sha256sum "$tests_dir/package-lock.json" | cut -d' ' -f1)
stamp="$tests_dir/node_modules/.installed-lock.sha256"
if [ ! -e "$tests_dir/node_modules/.package-lock.json" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "install-deps: installing the npm test components"
  (cd "$tests_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
