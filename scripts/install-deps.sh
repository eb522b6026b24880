#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and only
# those that are missing, so running it again costs nothing. Used by both
# README commands. Works as root, or through sudo for another user.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev
    libpcap-dev libsqlite3-dev
    # the Java packet bridge: jni.h, javac and the JVM its tests run in
    default-jdk-headless
    iproute2 procps util-linux
    # independent PPPoE peers and checkers used by the tests and benchmarks
    ppp pppoe tshark
    # a real terminal for the demo's test, typed into and read back
    tmux
    # serial pty pairs, raw TCP listeners and a real telnet host for the tools' tests
    # (telnetd's inetd entry stays off; the tests start telnetd themselves)
    socat inetutils-telnetd
    # quaystat's tests read its Prometheus output with the client library's parser
    python3 python3-prometheus-client
    # the Debian package and its checks: dpkg-shlibdeps, systemd-analyze,
    # a clean root to install the package into
    dpkg-dev systemd debootstrap
    # the fuzz targets (scripts/fuzz.sh)
    clang libclang-rt-14-dev
    # the formatting check and the lock analysis of scripts/test.sh
    clang-format python3
    # the manual pages (docs/man, written in Markdown) and man, which the
    # install test asks for them
    pandoc man-db
    # the configuration applet (Qt 6 Widgets, QTest), a font for its forms,
    # and an X server and a key sender for the test of its host
    qt6-base-dev fonts-dejavu-core xvfb xdotool
)
# "install-deps.sh screenshots" adds what scripts/screenshots.sh needs: a
# window manager that draws title bars as the forms ask, and ImageMagick.
if [[ "${1:-}" == screenshots ]]; then
    packages+=(metacity x11-utils imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the answer here is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo[@]}" debconf-set-selections 2>/dev/null || true
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
