#!/usr/bin/env bash
# Builds the four Debian packages (libzaminfo2, libzaminfo-dev, tarnmin,
# telod) from the files git tracks, with dpkg-buildpackage and the debian/
# directory, in a scratch copy of the tree (so nothing of a build tree or
# of files git does not know goes in), and puts the .deb files into OUTDIR.
#   scripts/build-packages.sh [OUTDIR]     (default build/packages)
# Needs the build dependencies of debian/control (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnmin-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# dpkg-buildpackage leaves its results beside the source directory.
mkdir "$scratch/tarnmin"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$scratch/tarnmin"

(cd "$scratch/tarnmin" &&
 DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
   dpkg-buildpackage --build=binary --no-sign -j"$jobs" >"$scratch/build.log" 2>&1) || {
  tail -n 60 "$scratch/build.log" >&2
  echo "build-packages: dpkg-buildpackage failed" >&2
  exit 1
}

rm -f "$out"/libzaminfo2_*.deb "$out"/libzaminfo-dev_*.deb "$out"/tarnmin_*.deb "$out"/telod_*.deb
for package in libzaminfo2 libzaminfo-dev tarnmin telod; do
  mv "$scratch"/"${package}"_*.deb "$out"/
done
ls "$out"/*.deb
