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
echo "Built in $build:"
{
    # programs (the applet plug-in lives beside them but is no program)
    find "$build/bin" -maxdepth 1 -type f -perm -u+x ! -name '*.cpl' ! -name '*.so'
    # shared libraries and the plug-in, wherever they are built
    find "$build" -maxdepth 3 -type f \( -name '*.so' -o -name '*.cpl' \) ! -path '*/CMakeFiles/*'
} | sort -u | sed "s|^$build/|  |"

# The demo shows a terminal typing into a shell through the gateway. It must
# show the shell's answers, not only a connected terminal: a demo that went
# quiet fails the main job.
demo_log=$(mktemp /tmp/quaymain.XXXXXX)
trap 'rm -f "$demo_log"' EXIT
BUILD=$build scripts/demo.sh --script | tee "$demo_log"
# (each answer may follow the shell's prompt, "$ " or "# ")
answers=$(grep -cxE '  \| ([$#] )*(hello from the terminal|42|/[^ ]*)' "$demo_log" || true)
if ((answers < 3)); then
    echo >&2
    echo "main: the terminal's commands were not answered (only $answers of the lines" \
        "\"hello from the terminal\", \"42\" and the working folder came back); see the exchange above" >&2
    exit 1
fi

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
