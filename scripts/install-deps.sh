#!/usr/bin/env bash
# Installs, from Debian packages, what building and testing the project needs.
# Idempotent: when every package is present it changes nothing and asks no
# package server anything.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libxerces-c-dev            # the client's XML answers
  libssl-dev openssl         # TLS, and the tool that makes test certificates
  libgtest-dev googletest    # unit and integration tests
  libsqlite3-dev sqlite3     # the reference service's storage
  libboost-dev               # the reference service's HTTP front end (Beast on Asio)
  chromium                   # renders the service's job pages in the tests (headless)
  libbenchmark-dev           # bench/
  mandoc                     # man pages, linted by the tests
  dpkg-dev file              # cpack -G DEB: dependency detection (dpkg-shlibdeps)
  libcurl4-openssl-dev       # Xerces-C's pkg-config file names -lcurl for static links
  clang libclang-rt-14-dev   # tests/fuzz: libFuzzer and the sanitizers' runtime for clang
  zlib1g-dev                 # tarnrun's spool checksums (CRC-32)
  libpq-dev                  # the service's PostgreSQL storage (libpq)
  postgresql-15              # private database servers for the replica tests
  haproxy                    # the balancer in front of replicas in the tests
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

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "install-deps: missing packages (${missing[*]}) and not root; run this script as root" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
