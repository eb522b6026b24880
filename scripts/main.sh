#!/usr/bin/env bash
# The main job: installs what is missing, builds the whole system in release
# form and says what is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo
echo "Built in $build:"
find "$build" -maxdepth 3 -type f -perm -u+x \
    \( -path '*/tools/*' -o -path '*/service/*' -o -path '*/bench/*' -o -path '*/applet/*' \) \
    ! -name '*.cmake' ! -name '*.cpl' ! -path '*/CMakeFiles/*' | sort | sed 's/^/  /'
find "$build" -maxdepth 3 \( -name '*.so' -o -name '*.cpl' \) ! -path '*/CMakeFiles/*' | sort | sed 's/^/  /'
cat <<MSG

The gateway service is not part of this build yet; today the build holds the
protocol library (lib/radiolan/libradiolan.so), the registry store and the tools:
  $build/tools/quaymon/quaymon                              shows the debug output
  $build/tools/quayreg/quayreg import config/defaults.reg   first-run configuration
  $build/tools/quayreg/quayreg --help                       the registry command
  $build/tools/quayterm/quayterm --help                     a virtual radio module and terminal
  sudo -E $build/applet/quaycpl                             the configuration applet (docs/applet.md)
MSG
