#!/usr/bin/env bash
# The Debian package in a clean root: builds the .deb from a build tree with
# CPack, makes a fresh Debian 12 root with debootstrap, installs the package
# there with apt (its dependencies come from the Debian mirror) and checks what
# the installation did: the store directory (0700), the first-run
# configuration, the enabled boot unit; then runs quayctl -i, -s, -x and -u
# from the installed paths inside the root, in a process, mount and network
# namespace of its own (so nothing started there outlives the test). A
# reinstall keeps the store, a purge removes it.
#
#   package_test.sh BUILD_DIR SERVICE_PROGRAM
#
# SERVICE_PROGRAM is the service quayctl installs when the package holds no
# twquaysrvc of its own. Needs root and the Debian mirror
# (QUAY_DEBIAN_MIRROR, default http://deb.debian.org/debian). Without root
# it skips (exit 77), or fails under CI.
set -euo pipefail
build=$(realpath "$1")
service=$(realpath "$2")
mirror=${QUAY_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (debootstrap, chroot, namespaces)"
    [[ "${CI:-}" == "true" || "${CI:-}" == "1" ]] && exit 1
    exit 77
fi

work=$(mktemp -d /tmp/quaypkg.XXXXXX)
root="$work/root"
cleanup() {
    # Mounts live in namespaces that ended with their commands; only files
    # are left.
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# Runs a command in the root with /proc, /dev, /sys and a fresh /run, in a
# mount namespace that ends with it.
in_root() {
    unshare --mount --fork -- /bin/sh -c '
        root=$1; shift
        mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
        mount -t sysfs sys "$root/sys" && mount -t tmpfs tmpfs "$root/run" &&
        exec chroot "$root" "$@"' sh "$root" "$@"
}

step "building the package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack (is everything built?)"; }
deb=$(ls "$work"/pkg/*.deb)
info=$(dpkg-deb --info "$deb")
grep -E '^ (Package|Version|Depends):' <<<"$info"
grep -q '^ Depends:.*libpcap0.8' <<<"$info" || fail "the package does not depend on libpcap"
grep -q '^ Depends:.*libsqlite3-0' <<<"$info" || fail "the package does not depend on libsqlite3"

step "making a clean Debian 12 root ($mirror)"
start=$SECONDS
# Downloaded packages are kept in the build tree for the next run.
mkdir -p "$build/debootstrap-cache"
debootstrap --variant=minbase --cache-dir="$build/debootstrap-cache" bookworm "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
echo "took $((SECONDS - start)) s"

step "apt install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
start=$SECONDS
in_root apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update in the root"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
    >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt install of the package"; }
echo "took $((SECONDS - start)) s"

files=$(in_root dpkg -L twquay)
quayctl=$(grep '/bin/quayctl$' <<<"$files") || fail "no quayctl in the package"
bindir=$(dirname "$quayctl")
unit=$(grep '/systemd/system/twquay.service$' <<<"$files") || fail "no boot unit in the package"

step "what the installation did"
[[ $(stat -c %a "$root/var/lib/twquay") == 700 ]] || fail "/var/lib/twquay is not 0700"
[[ -f "$root/var/lib/twquay/registry.db" ]] || fail "no store was made"
params='HKLM\SYSTEM\CurrentControlSet\Services\TwQuaySrvc\Parameters'
value=$(in_root "$bindir/quayreg" query "$params" /v NetDevice)
grep -q 'NetDevice.*REG_SZ.*\*' <<<"$value" || fail "the first-run configuration was not imported: $value"
grep -qx "ExecStart=$bindir/quayboot start" "$root$unit" || fail "the unit does not run the installed quayboot"
account=$(in_root getent passwd twquay) || fail "no account twquay for the children"
[[ $(in_root id -nG twquay) == *dialout* ]] || fail "twquay is not in group dialout: $(in_root id -nG twquay)"
folder=$(in_root stat -c '%U %a' /var/lib/twquay-work)
[[ "$folder" == "twquay 700" ]] || fail "the children's folder is not twquay's alone: $folder"
value=$(in_root "$bindir/quayreg" query "$params" /v ChildAccount)
grep -q 'ChildAccount.*REG_SZ.*twquay' <<<"$value" || fail "the first run does not name the children's account: $value"
# Every program has its manual page where man looks.
for p in $(grep -o '/bin/[^/]*$' <<<"$files" | sed 's|/bin/||'); do
    if [[ -x "$root/usr/bin/man" ]]; then
        in_root man -w "$p" >/dev/null 2>&1 || fail "man -w $p finds no page"
    else
        [[ -f "$root/usr/share/man/man1/$p.1.gz" ]] || fail "no manual page /usr/share/man/man1/$p.1.gz"
    fi
done
if [[ -x "$root/usr/bin/deb-systemd-helper" ]]; then
    [[ -L "$root/etc/systemd/system/multi-user.target.wants/twquay.service" ]] || fail "the boot unit is not enabled"
fi

if [[ -x "$root$bindir/twquaysrvc" ]]; then
    program="$bindir/twquaysrvc"
else
    mkdir -p "$root/opt/quaytest"
    cp "$service" "$root/opt/quaytest/"
    program="/opt/quaytest/$(basename "$service")"
fi

step "quayctl -i, -s, -x, -u ($program)"
# A network namespace with one Ethernet-like interface, for a service that
# wants an adapter; a process namespace, so the service ends with it.
out=$(unshare --mount --pid --net --fork -- /bin/sh -c '
    root=$1 quayctl=$2 program=$3
    ip link set lo up && ip link add qpkg0 type veth peer name qpkg1 &&
    ip link set qpkg0 up && ip link set qpkg1 up || { echo "no veth pair"; exit 1; }
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    mount -t sysfs sys "$root/sys" && mount -t tmpfs tmpfs "$root/run" || exit 1
    for args in "-i $program" -s -x -u; do
        chroot "$root" $quayctl $args
        echo "[exit $?]"
    done' sh "$root" "$quayctl" "$program" 2>&1) || true
expected="Service twquaysrvc successfully created.
[exit 0]
Service twquaysrvc successfully started
[exit 0]
Service twquaysrvc successfully stopped
[exit 0]
Service twquaysrvc successfully deleted
[exit 0]"
[[ "$out" == "$expected" ]] || fail "quayctl in the root said:
$out"
echo "$out"

step "a reinstall keeps the store, a purge removes it"
in_root "$bindir/quayreg" add "$params" /v NetDevice /d qpkg0 /f >/dev/null
in_root dpkg -i "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "reinstall"; }
value=$(in_root "$bindir/quayreg" query "$params" /v NetDevice)
grep -q 'qpkg0' <<<"$value" || fail "the reinstall replaced the store: $value"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q twquay >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "purge"; }
[[ ! -e "$root/var/lib/twquay" ]] || fail "the purge left /var/lib/twquay"
[[ ! -e "$root/var/lib/twquay-work" ]] || fail "the purge left /var/lib/twquay-work"
[[ ! -e "$root$quayctl" ]] || fail "the purge left $quayctl"

echo "package test passed"
