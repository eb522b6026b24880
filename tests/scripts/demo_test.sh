#!/usr/bin/env bash
# scripts/demo.sh as a person runs it, in a real terminal: a tmux session of
# its own (a private server, 100x30) in which the test types and whose
# screen it reads. The shell's prompt must come, typed text must be echoed
# by the far end, a command's output must begin at the left of its line,
# Ctrl-C must interrupt the shell's foreground job, Ctrl-] must end the
# demo, and no child of the service may use a noticeable share of a core.
#   demo_test.sh SOURCE_DIR BUILD_DIR
# Needs root and tmux: without them it skips (77), under CI=true it fails.
set -euo pipefail
src=$1
build=$2

skip() {
    if [[ ${CI:-} == true ]]; then echo "FAIL: $*" >&2; exit 1; fi
    echo "SKIP: $*"; exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (veth pairs, raw frames)"
command -v tmux >/dev/null || skip "needs tmux (scripts/install-deps.sh)"

server=quaydemotest$$
session=demo
tm() { tmux -L "$server" "$@"; }
screen() { tm capture-pane -p -t "$session"; }
demo=
# The demo removes what it made when it ends; one that does not end on
# Ctrl-] or SIGTERM has it removed here, by the names it gives them.
cleanup() {
    if [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null; then
        tm send-keys -t "$session" C-] 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$demo" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    fi
    tm kill-server 2>/dev/null || true
    if [[ -n $demo ]]; then
        [[ -n ${service:-} ]] && kill -KILL "$service" 2>/dev/null || true
        ip link del "qdgw$demo" 2>/dev/null || true
        ip netns del "quaydemo$demo" 2>/dev/null || true
        [[ -n ${work:-} && $work == /tmp/quaydemo.* ]] && rm -rf "$work"
    fi
    return 0
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- the screen:" >&2
    screen >&2 || true
    exit 1
}

# Waits until a line of the screen matches the extended regular expression.
wait_line() {
    local pattern=$1 seconds=$2
    for _ in $(seq $((seconds * 10))); do
        screen | grep -Eq -- "$pattern" && return 0
        sleep 0.1
    done
    return 1
}

tm new-session -d -s "$session" -x 100 -y 30 "BUILD='$build' bash '$src/scripts/demo.sh'; sleep 600"
wait_line 'Ctrl-\] quits' 30 || fail "the terminal did not connect"

# The service's children: not one of them may spin (a shell that cannot
# read its terminal loops on SIGTTIN at a whole core).
descendants() {
    ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 }
        END { for (p in parent) { q = p; while ((q in parent) && q != root && q > 1) q = parent[q]; if (q == root && p != root) print p } }'
}
service=
for pid in $(descendants "$(tm display -p -t "$session" '#{pane_pid}')"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
        twquaysrvc) service=$pid ;;
        bash) tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'scripts/demo\.sh' && demo=$pid ;;
    esac
done
work=$(screen | sed -n 's|.*configuration in \(/tmp/quaydemo\.[A-Za-z0-9]*\)/registry\.db.*|\1|p' | head -1)
[[ -n $demo ]] || fail "no demo.sh under the pane"
[[ -n $service ]] || fail "no twquaysrvc under the demo"
sleep 1
children=$(ps -o pid= --ppid "$service" | tr -s ' \n' ' ')
[[ -n ${children// /} ]] || fail "the service has no child"
ticks() {
    local sum=0 pid
    for pid in $children; do
        [[ -r /proc/$pid/stat ]] || continue
        # utime and stime, after the name in parentheses
        read -r -a f <<<"$(sed 's/^.*) //' "/proc/$pid/stat")"
        sum=$((sum + f[11] + f[12]))
    done
    echo "$sum"
}
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep 3
used=$(($(ticks) - before))
echo "children of the service ($children) used $used ticks of $((3 * hz)) in 3 s"
((used * 100 < 3 * hz * 5)) || fail "the service's children used $used of $((3 * hz)) ticks (5 % of a core allowed)"

wait_line '^# ?$' 10 || fail "no shell prompt at the start of a line"
tm send-keys -t "$session" 'echo $((6 * 7))' Enter
wait_line '^42$' 10 || fail "the command's output is not alone at the start of its line"
wait_line '^# echo \$\(\(6 \* 7\)\)$' 1 || fail "the typed command was not echoed after the prompt"

tm send-keys -t "$session" 'sleep 30' Enter
wait_line '^# sleep 30$' 10 || fail "sleep 30 was not echoed"
sleep 0.5
start=$(date +%s)
tm send-keys -t "$session" C-c
tm send-keys -t "$session" 'echo back' Enter
wait_line '^back$' 10 || fail "Ctrl-C did not end the shell's foreground job"
(($(date +%s) - start < 10)) || fail "the prompt came back only after the job ended by itself"

echo "--- the screen as the person sees it:"
screen | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'

tm send-keys -t "$session" C-]
wait_line '^== Done' 20 || fail "Ctrl-] did not end the demo"
echo "demo test passed"
