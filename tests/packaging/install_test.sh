#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: every program with its manual page,
# the library, the first-run configuration and a boot unit that names the installed quayboot
# (checked with systemd-analyze); the installed programs run from there.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/quayinst.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in bin/quayctl bin/quayboot bin/quayreg bin/quaymon bin/quaystat bin/quayterm "$libdir/libradiolan.so" \
         include/radiolan.h share/twquay/defaults.reg lib/systemd/system/twquay.service; do
    [[ -f "$prefix/$f" ]] || fail "$f is not installed"
done

# Programs live side by side, so the service finds its child programs
# beside itself; whatever of them is built is installed there.
for p in twquaysrvc plink comtap adaptlist; do
    if find "$build" -path "$build/CMakeFiles" -prune -o -type f -name "$p" -perm -u+x -print | grep -q .; then
        [[ -x "$prefix/bin/$p" ]] || fail "$p is built but not installed in bin/"
    fi
done

# Every installed program has its manual page, where man finds it.
mandir=$(sed -n 's/^CMAKE_INSTALL_MANDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
mandir=${mandir:-share/man}
for p in "$prefix"/bin/*; do
    name=$(basename "$p")
    [[ -f "$prefix/$mandir/man1/$name.1.gz" ]] || fail "no manual page $mandir/man1/$name.1.gz for $name"
    found=$(MANPATH="$prefix/$mandir" man -w "$name" 2>/dev/null) || fail "man -w $name finds no page"
    [[ $found == "$prefix/$mandir/man1/$name.1.gz" ]] || fail "man -w $name finds $found"
done

unit="$prefix/lib/systemd/system/twquay.service"
grep -qx "ExecStart=$prefix/bin/quayboot start" "$unit" || fail "the unit does not start $prefix/bin/quayboot: $(grep Exec "$unit")"
grep -qx "ExecStop=$prefix/bin/quayboot shutdown" "$unit" || fail "the unit does not stop through quayboot"
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z "$out" ]] || fail "systemd-analyze verify complains: $out"

# The installed programs find the installed library (not the build tree's).
"$prefix/bin/quayterm" --help >/dev/null 2>&1 || fail "installed quayterm does not run"
lib=$(ldd "$prefix/bin/quayterm" | awk '/libradiolan/ { print $3 }')
[[ -n "$lib" && $(realpath "$lib") == $(realpath "$prefix/$libdir/libradiolan.so") ]] ||
    fail "quayterm does not use the installed library: $lib"

# One copy of the platform layer: the installed library and the programs
# that load it find the installed platform library beside it.
for f in "$prefix/$libdir/libradiolan.so" "$prefix/bin/quayterm"; do
    plat=$(ldd "$f" | awk '/libquayplatform/ { print $3 }')
    [[ -n "$plat" && $(realpath "$plat") == $(realpath "$prefix/$libdir/libquayplatform.so") ]] ||
        fail "$f does not use the installed platform library: $plat"
done

# quayctl from the installed path, against a private store and run directory.
export TWQUAY_REGISTRY="$prefix/store/registry.db" TWQUAY_RUNDIR="$prefix/run"
out=$("$prefix/bin/quayctl" -u) && fail "quayctl -u of nothing succeeded"
[[ "$out" == "Error opening service twquaysrvc:The specified service does not exist as an installed service." ]] \
    || fail "quayctl -u said: $out"
echo "install test passed"
