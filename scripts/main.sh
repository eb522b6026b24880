#!/usr/bin/env bash
# The main job: installs what is missing, builds the whole system in release
# form, and shows the gateway at work: a terminal on a veth pair reaches a
# shell through twquaysrvc (scripts/demo.sh --script).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo
echo "Built in $build/bin:"
find "$build/bin" -maxdepth 1 -type f -perm -u+x | sort | sed 's/^/  /'
find "$build" -maxdepth 3 \( -name '*.so' -o -name '*.cpl' \) ! -path '*/CMakeFiles/*' | sort | sed 's/^/  /'

BUILD=$build scripts/demo.sh --script

cat <<MSG

Try it yourself: scripts/demo.sh (your keys go to the terminal's shell).
  $build/bin/quaymon           shows the debug output of every program
  $build/bin/quayreg --help    the registry command (configuration)
  $build/bin/twquaysrvc -a     the service in the console
  $build/bin/quayterm --help   a virtual radio module and terminal
  $build/bin/quayswarm --help  up to 255 virtual modules at once, a load test (docs/quayswarm.md)
  $build/jni/pcapbridge/libpcapbridge.so   the Java packet bridge (jni/pcapbridge/README.md)
  sudo -E $build/bin/quaycpl   the configuration applet (docs/applet.md)
MSG
