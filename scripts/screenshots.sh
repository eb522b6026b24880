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
cmake --build "$build" -j 2 --target applet_forms quaycpl TwQuayCfgCPL quayreg >/dev/null

forms=$root/$build/bin/applet_forms
quayreg=$root/$build/bin/quayreg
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
# The service installed (and stopped), and profiles of each connection type.
svc='HKLM\SYSTEM\CurrentControlSet\Services\TwQuaySrvc'
"$quayreg" add "$svc" /v ImagePath /d /usr/sbin/twquaysrvc /f >/dev/null
"$quayreg" add "$svc" /v Type /t REG_DWORD /d 16 /f >/dev/null
"$quayreg" add "$svc" /v Start /t REG_DWORD /d 2 /f >/dev/null
cfg="$svc\Parameters\Config"
profile() {
    local name=$1
    shift
    while [ $# -gt 0 ]; do
        "$quayreg" add "$cfg\\$name" /v "$1" /d "$2" /f >/dev/null
        shift 2
    done
}
profile 02-5C-19-F9-67-30 ConnType 0 HostName as400.example.com HostPort 23 IdleTimeout 600 \
    IdleTimeoutUser 600 AutoLoginUser 1 AutoLogin 1 LoginPrompt 'User:' UserName 'WAREHOUSE\t' \
    PasswordPrompt 'Password:' Password 'secret^K' ShellPrompt '===>' \
    Application plink.exe AppParameters '-quitevent <quiteventname> -telnet -P 23 as400.example.com'
profile 02-5C-19-C0-00-01 ConnType 1 HostName 10.1.2.3 HostPort 5000 IdleTimeout -1 \
    Application plink.exe AppParameters '-quitevent <quiteventname> -raw -P 5000 10.1.2.3'
profile 02-5C-19-C0-12-34 ConnType 2 ComPorts 'COM4 ' ComPortsUser 'COM3 ' IdleTimeout 0 \
    Application comtap.exe AppParameters 'COM4 '
ser='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
"$quayreg" add "$ser" /v /dev/ttyUSB0 /d COM5 /f >/dev/null
"$quayreg" add "$ser" /v '/dev/ttyV3 VSerial' /d COM3 /f >/dev/null
"$quayreg" add "$ser" /v '/dev/ttyV4 VSerial' /d COM4 /f >/dev/null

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

# The device list as the control-panel host opens it: only the applet's own
# module offers the profiles.
start "$root/$build/bin/quaycpl"
id=$(xdotool search --sync --name '^Tarnwick QUAY Service Configuration V' | head -n 1)
# The list has the focus: select the second profile.
xdotool windowactivate --sync "$id" key Down Down
shoot 'Tarnwick QUAY Service Configuration V1.0' applet-devlist.png
kill -- "-${pids[-1]}"

# The properties of one profile, one picture per page that profile shows.
for page in Type Host 'Telnet Auto Login' Durability; do
    start "$forms" devprops 02-5C-19-F9-67-30 "$page"
    xdotool search --sync --name '^Tarnwick QUAY Service Configuration$' >/dev/null
    file=applet-devprops-$(echo "$page" | tr 'A-Z ' 'a-z-').png
    shoot 'Tarnwick QUAY Service Configuration' "$file"
    kill -- "-${pids[-1]}"
done
start "$forms" devprops 02-5C-19-C0-12-34 'COM Port'
shoot 'Tarnwick QUAY Service Configuration' applet-devprops-com-port.png
kill -- "-${pids[-1]}"

start "$forms" message 'Restarting service to apply configuration changes...'
shoot 'Please wait.' applet-message.png
kill -- "-${pids[-1]}"
