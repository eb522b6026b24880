#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and only
# those that are missing, so running it again costs nothing. Used by both
# README commands. Works as root, or through sudo for another user.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev
    libpcap-dev libsqlite3-dev
    iproute2 procps util-linux
    # independent PPPoE peers and checkers used by the tests and benchmarks
    ppp pppoe tshark
    # the Debian package and its checks: dpkg-shlibdeps, systemd-analyze,
    # a clean root to install the package into
    dpkg-dev systemd debootstrap
    # the fuzz targets (scripts/fuzz.sh)
    clang libclang-rt-14-dev
)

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
