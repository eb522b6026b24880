#!/usr/bin/env bash
# The gateway at work on a PC without radio hardware.
#
# A veth pair stands in for the Ethernet segment. Its far end lives in a
# network namespace of its own, where quayterm plays a radio module with
# one terminal; on the near end twquaysrvc -a answers it as the gateway and
# bridges the terminal to an interactive shell on a pseudo-terminal of its
# own, as a terminal login gives one: the prompt comes from the far end, so
# does the echo of what you type, and Ctrl-C interrupts the shell's
# foreground job. Everything runs on a private store and run
# directory under a temporary folder, so the PC's own configuration is not
# touched, and everything is removed at the end.
#
#   scripts/demo.sh             you type at the terminal (Ctrl-] ends it)
#   scripts/demo.sh --script    a few lines are typed for you and the whole
#                               exchange is shown (the main job does this)
#
# BUILD names the build folder (default build/release). Needs root (veth
# pairs and raw frames); re-runs itself through sudo when it is not.
set -euo pipefail
cd "$(dirname "$0")/.."

scripted=0
[[ ${1:-} == --script ]] && scripted=1
if [[ $(id -u) -ne 0 ]]; then
    exec sudo --preserve-env=BUILD "$0" "$@"
fi

bin=$(realpath "${BUILD:-build/release}")/bin
for p in twquaysrvc quayterm quayreg; do
    [[ -x $bin/$p ]] || { echo "demo: $bin/$p is missing; build first (bash scripts/main.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quaydemo.XXXXXX)
ns=quaydemo$$
near=qdgw$$
far=qdterm$$
service=
cleanup() {
    [[ -n $service ]] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
    ip link del "$near" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

say "A segment: veth pair $near (gateway) <-> $far (radio module, namespace $ns)"
ip netns add "$ns"
ip link add "$near" type veth peer name "$far" netns "$ns"
ip link set "$near" up
ip -n "$ns" link set "$far" up
gateway_mac=$(cat "/sys/class/net/$near/address")

say "A first configuration in $work/registry.db: every terminal gets a shell on a pseudo-terminal"
export TWQUAY_REGISTRY=$work/registry.db TWQUAY_RUNDIR=$work/run
export TWQUAY_DEBUG_OUTPUT=$work/debug.log
P='HKLM\SYSTEM\CurrentControlSet\Services\TwQuaySrvc\Parameters'
{
    "$bin/quayreg" import config/defaults.reg
    "$bin/quayreg" add "$P" /v AppDirectory /d "$work" /f
    "$bin/quayreg" add "$P" /v NetDevice /d "$near" /f
    "$bin/quayreg" add "$P" /v LogDebug /d 1 /f
    "$bin/quayreg" add "$P\\Config\\Default" /v Application /d /bin/sh /f
    "$bin/quayreg" add "$P\\Config\\Default" /v AppParameters /d "-i" /f
    "$bin/quayreg" add "$P\\Config\\Default" /v PseudoTerminal /d 1 /f
} >/dev/null
"$bin/quayreg" query "$P" | grep -E '^ +(AppDirectory|NetDevice|KeepaliveTimeoutSec) '
"$bin/quayreg" query "$P\\Config\\Default" | grep -E '^ +(Application|AppParameters|IdleTimeout|PseudoTerminal) '

say "The gateway: twquaysrvc -a on $near ($gateway_mac)"
"$bin/twquaysrvc" -a &
service=$!
for _ in $(seq 100); do
    grep -q 'DECT DLL initialized!' "$work/debug.log" 2>/dev/null && break
    sleep 0.1
done
grep -q 'DECT DLL initialized!' "$work/debug.log" || { echo "demo: the service did not start" >&2; cat "$work/debug.log" >&2; exit 1; }

# quayterm keeps its own private store; it must not share the gateway's.
terminal() { env -u TWQUAY_REGISTRY TWQUAY_DEBUG_OUTPUT=/dev/null ip netns exec "$ns" "$bin/quayterm" "$@"; }

say "Which gateways answer on the segment (quayterm $far)"
terminal --wait 500 "$far"

if ((scripted)); then
    say "The terminal connects and types; what comes back from its shell:"
    {
        sleep 1.5
        for line in 'echo hello from the terminal' 'uname -sr' 'echo $((6 * 7))' 'pwd'; do
            printf '%s\n' "$line"
            sleep 0.5
        done
        sleep 1
    } | terminal "$far" "$gateway_mac" 2>&1 | tr -d '\r' | sed 's/^/  | /'
    say "What the service did (from its debug output)"
    grep -E 'PPPOE_CONN_STATUS_IND|AllocSession|Creating child process|FreeSession|TerminateChildProcess\(.*\): (Child|Done)' \
        "$work/debug.log" | sed 's/^/  /' | head -20
else
    say "Your terminal is connected to a shell through the gateway; Ctrl-] ends it."
    terminal "$far" "$gateway_mac" || true
fi

say "Stopping the gateway (SIGTERM): every child ends with it"
kill -TERM "$service"
wait "$service" || true
service=
grep -E 'ShutdownAllSessions\(\): All sessions freed|DoSwitcherLoop\(\): Returning' "$work/debug.log" | sed 's/^/  /'
say "Done; the veth pair, the namespace and $work are removed."
