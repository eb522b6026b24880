#!/usr/bin/env bash
# Clang's thread-safety analysis over the platform layer, the protocol library
# and the service: every function marked PLAT_REQUIRES(lock) is called with
# that lock held, every lock taken is released. Syntax only, nothing is built;
# any finding fails. Used by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/lock-analysis
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DQUAY_BUILD_TESTS=OFF -DQUAY_BUILD_BENCH=OFF >/dev/null
python3 - "$dir/compile_commands.json" "$(pwd)" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, root = sys.argv[1], sys.argv[2]
wanted = tuple(os.path.join(root, d) + "/" for d in ("lib", "service"))
units = {}
for entry in json.load(open(commands)):
    if entry["file"].startswith(wanted):
        units.setdefault(entry["file"], entry)

def analyse(entry):
    args, skip = [], False
    for a in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            args.append(a)
    args += ["-fsyntax-only", "-Wthread-safety", "-Werror"]
    r = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    return r.returncode, r.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
    for rc, err in pool.map(analyse, sorted(units.values(), key=lambda e: e["file"])):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"lock analysis: {len(units)} files, {failed} with findings")
sys.exit(1 if failed else 0)
PY
