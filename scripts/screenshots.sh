#!/usr/bin/env bash
# Takes a screenshot of each form of the configuration applet as an
# administrator sees it: the forms run on an Xvfb X server under the metacity
# window manager (title bars as the forms ask for them), on a registry store
# of sample data,
# and ImageMagick's import saves each window with its frame as a PNG under
# docs/images/. Run by hand (not by CI); commit what it writes.
#
#   bash scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh screenshots

build=build/shots
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAY_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 2 --target applet_forms quayreg >/dev/null

forms=$root/$build/bin/applet_forms
quayreg=$root/$build/tools/quayreg/quayreg
out=$root/docs/images
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a program in its own process group, remembered for the cleanup.
start() {
    setsid "$@" &
    pids+=($!)
}

# Sample configuration: the first-run values and an access list with two
# allowed modules and three known ones.
export TWQUAY_REGISTRY=$work/registry.db TWQUAY_RUNDIR=$work/run TWQUAY_DEBUG_OUTPUT=stderr
"$quayreg" import config/defaults.reg >/dev/null
acl='HKLM\SYSTEM\CurrentControlSet\Services\TwQuaySrvc\Parameters\AccessList'
"$quayreg" add "$acl" /v IsWhiteList /t REG_DWORD /d 1 /f >/dev/null
"$quayreg" add "$acl" /v ActiveEntries /t REG_DWORD /d 2 /f >/dev/null
for mac in 02-5C-19-C0-00-01 02-5C-19-F9-67-30; do
    "$quayreg" add "$acl" /v "$mac" /t REG_DWORD /d 1 /f >/dev/null
done
for mac in 02-5C-19-C0-00-07 02-5C-19-C1-23-45 02-5C-19-E1-00-05; do
    "$quayreg" add "$acl" /v "$mac" /t REG_DWORD /d 0 /f >/dev/null
done

# An X server of its own (it names the display it took) and a window manager.
exec 3< <(setsid Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 2>/dev/null & echo "pid $!")
read -r -u 3 first
read -r -u 3 second
for line in "$first" "$second"; do
    case $line in pid*) pids+=("${line#pid }") ;; *) export DISPLAY=":$line" ;; esac
done
start metacity --sm-disable >/dev/null 2>&1
# The window manager is there once it has named its check window.
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done

export QT_QPA_PLATFORM=xcb
# Waits for the window titled $1 and saves it, frame included, as $2.
shoot() {
    local id
    id=$(xdotool search --sync --name "^$1\$" | head -n 1)
    xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
    # Let the window finish painting after it got the focus.
    xdotool sleep 0.5
    import -window "$id" -frame "$out/$2"
    echo "wrote docs/images/$2"
}

start "$forms" newconfig
id=$(xdotool search --sync --name '^New configuration$' | head -n 1)
xdotool windowactivate --sync "$id" type --delay 20 '025c19f96730'
shoot 'New configuration' applet-newconfig.png
kill -- "-${pids[-1]}"

start "$forms" accesslist
id=$(xdotool search --sync --name '^Access List$' | head -n 1)
# Tab to the known devices and select the second one.
xdotool windowactivate --sync "$id" key Tab Tab Tab Down
shoot 'Access List' applet-accesslist.png
kill -- "-${pids[-1]}"

start "$forms" message 'Restarting service to apply configuration changes...'
shoot 'Please wait.' applet-message.png
kill -- "-${pids[-1]}"
