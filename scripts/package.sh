#!/usr/bin/env bash
# Builds the Debian package: a release build for the prefix /usr, packed by
# CPack. Install the result with `apt install ./twquay_<version>_<arch>.deb`:
# it creates /var/lib/twquay (0700), imports the first-run configuration when
# there is no store yet, and enables the boot unit twquay.service.
#   scripts/package.sh            the package lands in build/package/out/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUAY_BUILD_TESTS=OFF -DQUAY_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/out"
(cd "$build" && cpack -G DEB -B "$PWD/out" >/dev/null)
rm -rf "$build/out/_CPack_Packages"

deb=$(ls "$build"/out/*.deb)
echo
echo "Built $deb:"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  \1:/p'
echo
echo "Install it with:  apt install ./$deb"
