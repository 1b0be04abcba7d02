#!/usr/bin/env bash
# Installs, from Debian packages, what the project needs:
#   scripts/install-deps.sh demo   building the programs and running the demo
#   scripts/install-deps.sh [full] also every test, benchmark, fuzz target
#                                  and package check (what CI runs)
# Idempotent: when every package is present it changes nothing and asks no
# package server anything.
set -euo pipefail

# Building the library, tarnmin, tarnrun and telod, and running them.
demo_packages=(
  g++ cmake make pkg-config
  libxerces-c-dev            # the client's XML answers
  libssl-dev                 # TLS
  zlib1g-dev                 # tarnrun's spool checksums (CRC-32)
  libsqlite3-dev             # the reference service's storage
  libpq-dev                  # the service's PostgreSQL storage (libpq)
  libboost-dev               # the reference service's HTTP front end (Beast on Asio)
  libsystemd-dev             # telod's readiness and watchdog notices (sd_notify)
)
# The tests, benchmarks, fuzz targets and packages on top.
full_packages=(
  "${demo_packages[@]}"
  openssl                    # the tool that makes test certificates
  libgtest-dev googletest    # unit and integration tests
  sqlite3                    # the reference service's storage, read back by tests
  chromium                   # renders the service's job pages in the tests (headless)
  libbenchmark-dev           # bench/
  mandoc                     # man pages, linted by the tests
  libcurl4-openssl-dev       # Xerces-C's pkg-config file names -lcurl for static links
  clang libclang-rt-14-dev   # tests/fuzz: libFuzzer and the sanitizers' runtime for clang
  postgresql-15              # private database servers for the replica tests
  haproxy                    # the balancer in front of replicas in the tests
  prometheus                 # promtool's lint of /metrics, and a real server scraping telod
  dpkg-dev debhelper         # scripts/build-packages.sh: dpkg-buildpackage and debian/rules
  lintian                    # the packages' policy check
  abigail-tools              # abidw and abidiff: the library's ABI against abi/
  systemd                    # systemd-analyze: the unit's verify and security checks
  man-db                     # systemd-analyze verify opens the unit's man page
)

case "${1:-full}" in
  demo) packages=("${demo_packages[@]}") ;;
  full) packages=("${full_packages[@]}") ;;
  *) echo "usage: $0 [demo|full]" >&2; exit 2 ;;
esac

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
